#include "platform/process/process.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "platform/net/socket.h"
#include "platform/tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Process, windows_names_become_program_names) {
    EXPECT_EQ(platform::programName("Protect.exe"), "Protect");
    EXPECT_EQ(platform::programName("OXA.EXE"), "OXA");
    EXPECT_EQ(platform::programName("C:\\Suite\\Lumbrel.exe"), "Lumbrel");
    EXPECT_EQ(platform::programName("Tessly"), "Tessly");
}

TEST(Process, finds_a_started_program_by_its_name_and_not_by_a_prefix) {
    platform::test::TempDir dir;
    const std::string name = "velmo_probe_" + std::to_string(::getpid());
    const fs::path prog = dir.path() / name;
    fs::copy_file("/bin/sleep", prog);
    EXPECT_FALSE(platform::isProcessRunning(name));
    ASSERT_TRUE(platform::startProcess(prog.string(), {"30"}, dir.str()));
    ASSERT_TRUE(eventually([&] { return platform::isProcessRunning(name); }));
    EXPECT_FALSE(platform::isProcessRunning(name.substr(0, name.size() - 1)));
    for (pid_t pid : platform::findProcesses(name)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !platform::isProcessRunning(name); }));
}

TEST(Process, a_script_is_found_by_its_argv0) {
    platform::test::TempDir dir;
    const std::string name = "velmo_script_" + std::to_string(::getpid());
    const fs::path prog = dir.path() / name;
    // exec -a keeps the name in argv[0] while /proc/PID/exe is the shell.
    std::ofstream(prog) << "#!/bin/bash\nexec -a " << name << " /bin/sleep 30\n";
    fs::permissions(prog, fs::perms::owner_all);
    ASSERT_TRUE(platform::startProcess(prog.string(), {}, dir.str()));
    ASSERT_TRUE(eventually([&] { return platform::isProcessRunning(name); }));
    for (pid_t pid : platform::findProcesses(name)) ::kill(pid, SIGKILL);
}

TEST(Process, child_gets_its_folder_and_none_of_our_descriptors) {
    platform::test::TempDir dir;
    // A socket and a file opened without close-on-exec, as a careless library would.
    auto listener = platform::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    ::fcntl(listener.get(), F_SETFD, 0);
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);

    const fs::path out = dir.path() / "out.txt";
    ASSERT_TRUE(platform::startProcess(FD_PROBE, {out.string()}, dir.str()));
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    std::istringstream lines(*platform::readFile(out.string()));
    std::string cwd;
    std::getline(lines, cwd);
    EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir.path()));
    std::vector<std::string> fds;
    for (std::string fd; std::getline(lines, fd);) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ::close(leaky);
}

TEST(Process, missing_program_is_a_failure) {
    EXPECT_FALSE(platform::startProcess("/nonexistent/program", {}, "/"));
    EXPECT_FALSE(platform::startProcess("/bin/true", {}, "/nonexistent/folder"));
}

}  // namespace

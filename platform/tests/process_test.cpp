/*
 * Tests starting programs and finding running ones. programName strips a Windows folder and an
 * .exe suffix. isProcessRunning and findProcesses match a whole name, argv[0] included for
 * scripts, and findProgramProcesses matches a full path. startProcess reports only success, while
 * startChildProcess returns the child's pid, or -1, so the caller can reap it with waitpid. Probe
 * programs are copies of /bin/sleep with names made unique by the test's pid. The last test checks
 * raiseOpenFileLimit against getrlimit.
 */
#include "platform/process/process.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "platform/net/socket.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::eventually;

TEST(Process, windows_names_become_program_names) {
    EXPECT_EQ(platform::programName("Protect.exe"), "Protect");
    // The .exe suffix is removed whatever its case.
    EXPECT_EQ(platform::programName("OXA.EXE"), "OXA");
    // A folder in Windows form is dropped as well.
    EXPECT_EQ(platform::programName("C:\\Suite\\Lumbrel.exe"), "Lumbrel");
    EXPECT_EQ(platform::programName("Tessly"), "Tessly");
}

TEST(Process, finds_a_started_program_by_its_name_and_not_by_a_prefix) {
    testsupport::TempDir dir;
    // The pid in the name keeps unrelated processes, and other runs of this test, from matching
    // it.
    const std::string name = "velmo_probe_" + std::to_string(::getpid());
    const fs::path prog = dir.path() / name;
    fs::copy_file("/bin/sleep", prog);
    // Checked before the start, so the later true can only come from this process.
    EXPECT_FALSE(platform::isProcessRunning(name));
    ASSERT_TRUE(platform::startProcess(prog.string(), {"30"}, dir.str()));
    // The lookup is retried through eventually because the started process may not be visible yet
    // when startProcess returns.
    ASSERT_TRUE(eventually([&] { return platform::isProcessRunning(name); }));
    // The name without its last character must not match: lookup is by whole name, not by prefix.
    EXPECT_FALSE(platform::isProcessRunning(name.substr(0, name.size() - 1)));
    // Each match is killed; otherwise the sleep would run its full 30 s.
    for (pid_t pid : platform::findProcesses(name)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !platform::isProcessRunning(name); }));
}

TEST(Process, a_script_is_found_by_its_argv0) {
    testsupport::TempDir dir;
    const std::string name = "velmo_script_" + std::to_string(::getpid());
    const fs::path prog = dir.path() / name;
    // exec -a keeps the name in argv[0] while /proc/PID/exe is the shell.
    std::ofstream(prog) << "#!/bin/bash\nexec -a " << name << " /bin/sleep 30\n";
    // owner_all gives the script its execute bit; without it the start cannot exec the script.
    fs::permissions(prog, fs::perms::owner_all);
    ASSERT_TRUE(platform::startProcess(prog.string(), {}, dir.str()));
    ASSERT_TRUE(eventually([&] { return platform::isProcessRunning(name); }));
    // The kill reaches the sleep because findProcesses finds it by the argv[0] name too.
    for (pid_t pid : platform::findProcesses(name)) ::kill(pid, SIGKILL);
}

// Both ways of starting a program: detached from the caller, and as its reapable child.
bool startDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& dir) {
    return platform::startProcess(program, args, dir);
}
bool startChild(const std::string& program, const std::vector<std::string>& args,
                const std::string& dir) {
    const pid_t pid = platform::startChildProcess(program, args, dir);
    // The child is reaped here so it leaves no zombie; after that the wrapper gives the same bool
    // result as startDetached.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return pid > 0;
}

TEST(Process, child_gets_its_folder_and_none_of_our_descriptors) {
    testsupport::TempDir dir;
    // A socket and a file opened without close-on-exec, as a careless library would.
    auto listener = platform::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    ::fcntl(listener.get(), F_SETFD, 0);
    // Opened without O_CLOEXEC, this descriptor stays open across exec unless the start closes it.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);

    for (const auto start : {startDetached, startChild}) {
        const fs::path out = dir.path() / "out.txt";
        fs::remove(out);
        ASSERT_TRUE(start(FD_PROBE, {out.string()}, dir.str()));
        ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
        // The probe's output is read as its working folder on the first line and its open
        // descriptor numbers on the lines after it.
        std::istringstream lines(*platform::readFile(out.string()));
        std::string cwd;
        std::getline(lines, cwd);
        // Both sides are made canonical because the temporary folder may be reached by another
        // spelling, such as through a symbolic link.
        EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir.path()));
        std::vector<std::string> fds;
        for (std::string fd; std::getline(lines, fd);) fds.push_back(fd);
        // Only the standard descriptors may remain; neither the leaky file nor the listening
        // socket may appear.
        EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    }
    ::close(leaky);
}

TEST(Process, the_starter_of_a_child_learns_how_it_ended) {
    const pid_t exits = platform::startChildProcess("/bin/sh", {"-c", "exit 3"}, "");
    ASSERT_GT(exits, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(exits, &status, 0), exits);
    // Exit code 3 from sh reaches waitpid, which needs the caller to be the process's parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    const pid_t killed = platform::startChildProcess("/bin/sleep", {"30"}, "");
    ASSERT_GT(killed, 0);
    // getsid equal to the pid means the child leads a session of its own.
    EXPECT_EQ(::getsid(killed), killed) << "a session of its own";
    ::kill(killed, SIGKILL);
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(platform::startChildProcess("/nonexistent/program", {}, ""), -1);
}

TEST(Process, a_program_is_found_by_its_path_and_not_by_the_same_name_elsewhere) {
    testsupport::TempDir dir;
    const std::string name = "velmo_twin_" + std::to_string(::getpid());
    const fs::path here = dir.path() / "here" / name;
    const fs::path there = dir.path() / "there" / name;
    for (const auto& p : {here, there}) {
        fs::create_directories(p.parent_path());
        fs::copy_file("/bin/sleep", p);
    }
    // Two identical copies share a name in different folders; only the one under there is started.
    const pid_t pid = platform::startChildProcess(there.string(), {"30"}, "");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return platform::isProcessRunning(name); }));
    // findProgramProcesses matches the full path, so the same name under here finds nothing while
    // there finds exactly the started pid.
    EXPECT_TRUE(platform::findProgramProcesses(here.string()).empty());
    EXPECT_EQ(platform::findProgramProcesses(there.string()), std::vector<pid_t>{pid});
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(Process, missing_program_is_a_failure) {
    EXPECT_FALSE(platform::startProcess("/nonexistent/program", {}, "/"));
    // An existing program with a missing working folder also fails instead of starting somewhere
    // else.
    EXPECT_FALSE(platform::startProcess("/bin/true", {}, "/nonexistent/folder"));
}

}  // namespace

namespace {

TEST(Process, the_open_file_limit_is_raised_to_the_hard_limit) {
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Skipped when the hard limit is not above 256, since the soft limit could then not be raised
    // past 256.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
    // The usual soft limit of a login shell or a service, below the hard limit.
    const struct rlimit lowered {256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // raiseOpenFileLimit returns the soft limit it set, which getrlimit must then report.
    const std::uint64_t raised = platform::raiseOpenFileLimit();

    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(now.rlim_cur), raised);
    EXPECT_GT(now.rlim_cur, 256u);
    // With an unlimited hard limit the exact value is not fixed, so only the raise above 256 is
    // required.
    if (limit.rlim_max != RLIM_INFINITY) EXPECT_EQ(now.rlim_cur, limit.rlim_max);
}

}  // namespace

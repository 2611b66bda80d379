// The watchdog program against a stand-in server that does what each test asks of it.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/process/process.h"
#include "protect/watch_log.h"
#include "server/flag_file.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// The watchdog and the stand-in are whole programs, started under ASan.
constexpr auto kEventually = testsupport::kProgramLimit;
// A look that reads two files of a mebibyte is not made every few milliseconds.
constexpr auto kFileLookPause = 100ms;

class ProtectTest : public ::testing::Test {
protected:
    ProtectTest() {
        std::filesystem::copy_file(PROTECT, protect());
        std::filesystem::copy_file(SERVER_STANDIN, server());
        suite.enableLog();
        // The flag reads 1 before any program starts; the restart test expects it still 1 at the
        // end.
        setFlag(L"1");
    }
    ~ProtectTest() override {
        // The watchdog first, so that it restarts nothing while the servers go.
        for (const auto& program : {protect(), server()}) {
            for (pid_t pid : platform::findProgramProcesses(program)) ::kill(pid, SIGKILL);
        }
        // Reaps only the watchdogs still listed: exitStatusOf removes those it has waited on, so
        // no pid is waited on twice.
        for (pid_t pid : watchdogs) ::waitpid(pid, nullptr, 0);
    }

    std::string protect() const { return suite.programPath("Protect").string(); }
    std::string server() const { return suite.programPath("Tessly").string(); }
    void setFlag(const wchar_t* value) {
        platform::iniWriteString(suite.programDir() + kFlagFileName, kFlagFileSection, kFlagFileKey,
                                 value);
    }
    // The stand-in server ends at once with this status from now on.
    void serverExitsAtOnce(int status) {
        std::ofstream(suite.programPath("exit-status")) << status << "\n";
    }
    int serverStarts() const {
        std::ifstream in(suite.programPath("starts.txt"));
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    pid_t startWatchdog(const std::vector<std::string>& args = {}) {
        const pid_t pid = platform::startChildProcess(protect(), args, "");
        // Only real children are recorded, since the destructor waits on each listed pid.
        if (pid > 0) watchdogs.push_back(pid);
        return pid;
    }
    // The watchdog's exit status once it has ended, -1 while it runs after the wait.
    int exitStatusOf(pid_t pid) {
        int status = -1;
        // Polls waitpid with WNOHANG until the child is reaped or kEventually passes; a watchdog
        // ended by a signal also yields -1, as WIFEXITED is false.
        const bool ended =
            eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEventually);
        std::erase(watchdogs, pid);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool logHas(const std::string& text) const {
        return suite.logText().find(text) != std::string::npos;
    }

    testsupport::TempSuite suite;
    std::vector<pid_t> watchdogs;
};

TEST_F(ProtectTest, a_server_that_keeps_dying_is_restarted_after_growing_pauses_until_the_limit) {
    serverExitsAtOnce(3);
    const pid_t watchdog =
        startWatchdog({"--first-backoff-ms", "10", "--max-backoff-ms", "80", "--window-s", "3600"});
    ASSERT_GT(watchdog, 0);
    EXPECT_EQ(exitStatusOf(watchdog), 1) << suite.logText();

    EXPECT_EQ(serverStarts(), 10);
    const std::string log = suite.logText();
    std::vector<int> pauses;
    // Captures the pause in milliseconds of each restart line, in log order.
    const std::regex restart(R"(restart \d+ of at most 10 within 3600 s, (\d+) ms after)");
    for (std::sregex_iterator it(log.begin(), log.end(), restart), end; it != end; ++it) {
        pauses.push_back(std::stoi((*it)[1]));
    }
    EXPECT_EQ(pauses, (std::vector<int>{10, 20, 40, 80, 80, 80, 80, 80, 80, 80})) << log;
    EXPECT_TRUE(logHas("exited with status 3")) << "the watchdog is the parent: it sees how";
    EXPECT_TRUE(logHas("restarted 10 times within 3600 s and ended again")) << log;
    EXPECT_TRUE(platform::findProgramProcesses(server()).empty());
    // The flag is read back after the watchdog has ended.
    EXPECT_EQ(platform::iniReadString(suite.programDir() + kFlagFileName, kFlagFileSection,
                                      kFlagFileKey, L""),
              L"1")
        << "the flag found at the start said the server recorded: each restart keeps it so";
}

// The server is started directly, not by the watchdog, so the one count in starts.txt is that
// start.
TEST_F(ProtectTest, a_clean_exit_ends_the_watchdog_and_starts_nothing) {
    ASSERT_TRUE(platform::startProcess(server(), {}, ""));
    ASSERT_TRUE(
        eventually([&] { return !platform::findProgramProcesses(server()).empty(); }, kEventually));
    const pid_t watchdog = startWatchdog();
    ASSERT_GT(watchdog, 0);
    ASSERT_TRUE(eventually([&] { return logHas("[Protect] watching the server"); }, kEventually));

    // Set before the kill so the watchdog finds 2 when it sees the server end, and takes the end
    // as clean.
    setFlag(L"2");
    for (pid_t pid : platform::findProgramProcesses(server())) ::kill(pid, SIGTERM);
    EXPECT_EQ(exitStatusOf(watchdog), 0) << suite.logText();
    EXPECT_EQ(serverStarts(), 1);
    EXPECT_TRUE(platform::findProgramProcesses(server()).empty());
    EXPECT_TRUE(logHas("ended cleanly (flag 2): the watchdog ends")) << suite.logText();
}

// The server runs first so the first watchdog is watching before the second one starts.
TEST_F(ProtectTest, a_second_watchdog_for_the_same_folder_ends_at_once) {
    ASSERT_TRUE(platform::startProcess(server(), {}, ""));
    const pid_t first = startWatchdog();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventually([&] { return logHas("[Protect] watching the server"); }, kEventually));

    const pid_t second = startWatchdog();
    ASSERT_GT(second, 0);
    EXPECT_EQ(exitStatusOf(second), 0);
    // WNOHANG returns 0 while the child still runs.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first one still watches";
    EXPECT_TRUE(logHas("another watchdog watches this folder")) << suite.logText();
}

// A server that floods its standard error while it runs: the file is turned over in place (the
// server keeps it open), so it and its ".1" stay bounded whatever the server writes.
TEST_F(ProtectTest, a_flood_on_the_standard_error_is_turned_over_while_the_server_runs) {
    // Four times the bound, so the file has to be turned over while the server runs.
    constexpr std::uintmax_t kFlood = 4 * protect::kServerErrorMaxBytes;
    std::ofstream(suite.programPath("stderr-bytes")) << kFlood << "\n";
    ASSERT_TRUE(platform::startProcess(server(), {}, ""));
    ASSERT_TRUE(
        eventually([&] { return !platform::findProgramProcesses(server()).empty(); }, kEventually));
    const pid_t watchdog = startWatchdog({"--first-backoff-ms", "10"});
    ASSERT_GT(watchdog, 0);
    ASSERT_TRUE(eventually([&] { return logHas("[Protect] watching the server"); }, kEventually));
    // Killing the directly started server makes the watchdog start its own, whose standard error
    // goes to the file; hence two starts. The 10 ms first pause keeps the restart quick.
    for (pid_t pid : platform::findProgramProcesses(server())) ::kill(pid, SIGKILL);

    // The server the watchdog started writes its flood into the file, then waits.
    const auto errors = suite.programPath("LogFile") / protect::kServerErrorFile;
    const auto turned = errors.string() + protect::kRotatedSuffix;
    const auto text = [](const std::filesystem::path& file) {
        return platform::readFile(file.string()).value_or("");
    };
    const auto size = [](const std::filesystem::path& file) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : bytes;
    };
    // Done when "flood done" is in either file and the live file is within the bound.
    ASSERT_TRUE(eventually(
        [&] {
            return (text(errors) + text(turned)).find("flood done") != std::string::npos &&
                   size(errors) <= protect::kServerErrorMaxBytes;
        },
        kEventually, kFileLookPause))
        << size(errors) << " bytes\n"
        << suite.logText();
    EXPECT_LE(size(turned), protect::kServerErrorMaxBytes);
    // The tail is cut only to a line's start, so ".1" stays near the bound.
    EXPECT_GT(size(turned), protect::kServerErrorMaxBytes / 2) << "its last lines are kept";
    // The heading BoundServerError writes into the emptied file.
    EXPECT_NE(text(errors).find("while the server ran"), std::string::npos) << text(errors);
    EXPECT_EQ(serverStarts(), 2);
    EXPECT_EQ(platform::findProgramProcesses(server()).size(), 1u) << "it was turned over while "
                                                                      "the server ran";
}

// A missing value, zero restarts, a value that is not a number and an unknown option each end the
// watchdog with status 2 before any server starts.
TEST_F(ProtectTest, bad_limits_are_refused) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--max-restarts"},
                                                 {"--max-restarts", "0"},
                                                 {"--window-s", "ten"},
                                                 {"--unknown", "1"}}) {
        const pid_t watchdog = startWatchdog(args);
        ASSERT_GT(watchdog, 0);
        EXPECT_EQ(exitStatusOf(watchdog), 2) << args.front();
    }
    EXPECT_EQ(serverStarts(), 0);
}

}  // namespace

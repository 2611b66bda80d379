// The watchdog beside the real server in a temporary suite, recording the loopback test camera:
// a server killed while recording comes back by itself and records again; a clean exit ends
// the watchdog.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "oxa/device_store.h"
#include "platform/ini/ini_file.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/tests/temp_suite.h"
#include "server/tests/test_wait.h"

namespace {

using namespace std::chrono_literals;
using testwait::eventually;

constexpr auto kEventually = 180s;
// Several seconds of the camera's stream: the file is being written, not just opened.
constexpr std::uintmax_t kGrownBytes = 64 * 1024;
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "secret";

std::set<std::filesystem::path> recordings(const std::filesystem::path& tree) {
    std::set<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".avi") files.insert(it->path());
    }
    return files;
}

bool grewPast(const std::filesystem::path& file, std::uintmax_t bytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return !ec && size > bytes;
}

class ProtectEndToEnd : public ::testing::Test {
protected:
    ProtectEndToEnd() {
        const auto velmo = suite.root() / "VELMO";
        std::filesystem::copy_file(TESSLY, server());
        std::filesystem::copy_file(PROTECT, protect());
        std::filesystem::create_directories(velmo / "db");
        std::filesystem::copy_file(VELMO_DB_FILE, velmo / "db/Quillon.db");
        std::filesystem::create_directories(velmo / "lang");
        std::filesystem::copy_file(std::filesystem::path(VELMO_DATA_DIR) / "lang/english_us.txt",
                                   velmo / "lang/english_us.txt");
        std::ofstream(velmo / "lang/languageVELMO.ini")
            << "[LANGUAGE_PACK]\nEnglish=english_us.txt\n";
        std::filesystem::create_directories(velmo / "LogFile");
        // Drive D: chosen for recording.
        std::ofstream(velmo / "LogFile/diskCfg.ini", std::ios::binary) << std::string(
            "\x01\x00\x01\x00\x00\x00"
            "D\x00:\x00\\\x00\x00\x00",
            14);
        suite.enableLog();
        // The server and the device library find the suite through the environment.
        ::setenv(platform::kSuiteDirEnv, suite.root().c_str(), 1);
    }
    ~ProtectEndToEnd() override {
        for (const auto& program : {protect(), server()}) {
            for (pid_t pid : platform::findProgramProcesses(program)) ::kill(pid, SIGKILL);
        }
        eventually([&] { return platform::findProgramProcesses(server()).empty(); });
        ::unsetenv(platform::kSuiteDirEnv);
    }

    std::string server() const { return suite.programPath("Tessly").string(); }
    std::string protect() const { return suite.programPath("Protect").string(); }
    std::filesystem::path tree() const { return suite.drive('D') / "RecordFiles"; }
    std::wstring flag() const {
        return platform::iniReadString(suite.programDir() + L"Flag.ini", L"FlagInfo", L"flag", L"");
    }
    // One device of one channel on the camera, recording all day, and recording at start-up.
    void addCamera(int port) {
        oxa::DeviceRows device;
        device.ip = "127.0.0.1";
        device.port = port;
        device.userName = kUser;
        device.password = kPassword;
        const std::string db = (suite.root() / "VELMO/db/Quillon.db").string();
        oxa::Failure failure;
        ASSERT_TRUE(oxa::AddDeviceRows(db, device, failure)) << failure.message;
        CppSQLite3DB sql;
        sql.open(db.c_str());
        sql.execDML("UPDATE VideoConfig SET IsAutoRecord = 1;");
        sql.close();
    }
    std::vector<pid_t> servers() const { return platform::findProgramProcesses(server()); }
    std::string log() const { return suite.logText(); }

    testsupport::TempSuite suite;
};

TEST_F(ProtectEndToEnd, a_killed_server_is_started_again_and_records_until_a_clean_exit) {
    kwnet::test::TestCam camera({1, kUser, kPassword, "digest", {}});
    ASSERT_TRUE(camera.ready());
    addCamera(camera.port());

    // Started as an operator would: the server starts its watchdog and records at once.
    ASSERT_TRUE(platform::startProcess(server(), {}, suite.root() / "VELMO"));
    ASSERT_TRUE(
        eventually([&] { return !platform::findProgramProcesses(protect()).empty(); }, kEventually))
        << log();
    ASSERT_TRUE(eventually(
        [&] {
            const auto files = recordings(tree());
            return flag() == L"1" && !files.empty() && grewPast(*files.rbegin(), kGrownBytes);
        },
        kEventually))
        << log();

    const std::vector<pid_t> first = servers();
    ASSERT_EQ(first.size(), 1u);
    const auto before = recordings(tree());
    ::kill(first.front(), SIGKILL);

    // A new server resumes recording into a new file.
    std::filesystem::path next;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& file : recordings(tree())) {
                if (!before.contains(file) && grewPast(file, kGrownBytes)) next = file;
            }
            return !next.empty();
        },
        kEventually))
        << log();
    const std::vector<pid_t> second = servers();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second.front(), first.front());
    EXPECT_NE(log().find("[Protect] restart 1 of at most 10"), std::string::npos) << log();
    EXPECT_NE(log().find("ended (exit status unseen: the watchdog is not its parent)"),
              std::string::npos)
        << log();

    // What the killed server was writing plays.
    for (const auto& file : before) {
        const auto probe = kwnet::test::ffprobe(file);
        ASSERT_TRUE(probe.has_value()) << file;
        EXPECT_EQ(probe->codec, "h264") << file;
        EXPECT_GT(kwnet::test::ffprobeDecodedFrames(file), 0) << file;
    }

    // A clean exit: the server writes flag 2, the watchdog ends and starts nothing.
    ASSERT_TRUE(eventually([&] { return flag() == L"1"; }, kEventually));
    ::kill(second.front(), SIGTERM);
    ASSERT_TRUE(
        eventually([&] { return platform::findProgramProcesses(protect()).empty(); }, kEventually))
        << log();
    EXPECT_TRUE(servers().empty());
    EXPECT_EQ(flag(), L"2");
    EXPECT_NE(log().find("exited with status 0"), std::string::npos) << log();
    EXPECT_NE(log().find("ended cleanly (flag 2): the watchdog ends"), std::string::npos) << log();
}

}  // namespace

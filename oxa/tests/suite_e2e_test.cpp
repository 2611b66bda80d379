// The suite as a user runs it, offscreen: the build installed into a folder of its own (the
// install makes oxa.db), the server and the client's watch started as programs, the loopback test
// camera added and removed with the client, and the player's own readers, search and stamp check
// run over what they left.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/md5.h"
#include "common/text.h"
#include "oxa/tests/client_suite.h"
#include "oxa/tests/installed_suite.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"
#include "player/core/device_list.h"
#include "player/core/file_check.h"
#include "player/core/local_config_store.h"
#include "player/core/recording_disks.h"
#include "player/core/recording_search.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/stamped.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;

constexpr auto kLimit = 90s;
constexpr char kName[] = "Склад";

using oxatest::Program;

std::string todayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof(text), "%Y%m%d", &local);
    return text;
}

// The MD5 of the bytes after the header area, as the stamp should hold it.
std::string digestAfterHeader(const fs::path& file) {
    const std::string bytes = platform::readFile(file.string()).value_or("");
    CMD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()) + 2048,
               static_cast<std::uint32_t>(bytes.size() - 2048));
    return md5.Finalize().HexDigest();
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

class SuiteEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(oxatest::installSuite(suite, dir.path() / "install.log"));
        // The outside watchdog is no part of this test.
        fs::remove(suite / "VELMO" / "Protect");
        platform::setSuiteDir(suite);

        // Ports on addresses of this test's own, so parallel runs never meet.
        const std::wstring serverIni =
            *Utf8ToWide((suite / "VELMO/lang/languageVELMO.ini").string());
        platform::iniWriteString(serverIni, L"SVRCONFIG", L"BINDADDR",
                                 *Utf8ToWide(testsupport::privateLoopback()));
        platform::iniWriteString(serverIni, L"SVRCONFIG", L"SEARCHADDR", L"127.0.0.1");
        platform::iniWriteString(*Utf8ToWide((suite / "Sumrook/config/language.ini").string()),
                                 L"SVRCONFIG", L"BINDADDR",
                                 *Utf8ToWide(testsupport::privateLoopback()));
        // Drive D records, and the server records from its start.
        std::ofstream(suite / "VELMO/LogFile/diskCfg.ini", std::ios::binary) << std::string(
            "\x01\x00\x01\x00\x00\x00"
            "D\x00:\x00\\\x00\x00\x00",
            14);
        CppSQLite3DB db;
        db.open((suite / "VELMO/db/Quillon.db").c_str(), false);
        db.execDML("update VideoConfig set IsAutoRecord = 1, remainMinSpace = 1024");
    }
    void TearDown() override { platform::setSuiteDir({}); }

    oxatest::ProgramResult oxa(const std::vector<std::string>& args,
                               const std::string& input = {}) {
        return oxatest::runProgram((suite / "OXA/OXA").string(), suite, args, input);
    }
    std::string log(const char* name) {
        return platform::readFile((dir.path() / name).string()).value_or("");
    }

    testsupport::TempDir dir;
    // The suite's server has its lock and has published its control port, which it does once it
    // listens.
    bool serverListens() const {
        const std::wstring serverIni =
            *Utf8ToWide((suite / "VELMO/lang/languageVELMO.ini").string());
        return eventually(
                   [&] { return platform::isFileLocked((suite / "VELMO/Tessly.lock").string()); },
                   kLimit) &&
               eventually(
                   [&] {
                       return platform::iniReadInt(serverIni, L"SVRCONFIG", L"SVRPORT", 0) != 0;
                   },
                   kLimit);
    }

    fs::path suite = dir.path() / "suite";
};

TEST_F(SuiteEndToEnd, a_camera_added_with_the_client_is_recorded_stamped_and_found_by_the_player) {
    ASSERT_TRUE(fs::is_regular_file(suite / "config/db/oxa.db")) << log("install.log");
    kwnet::test::TestCam::Options options;
    options.channels = 1;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());

    // Added while the server is not running: it loads the camera at its start and records it.
    const auto added =
        oxa({"device", "add", kwnet::test::kCameraIp, "--port", std::to_string(cam.port()),
             "--user", kwnet::test::kCameraUser, "--password-stdin", "--name", kName},
            std::string(kwnet::test::kCameraPassword) + "\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;
    EXPECT_NE(added.output.find("the server is not running"), std::string::npos) << added.output;

    Program server(suite / "VELMO/Tessly", {}, suite / "VELMO", dir.path() / "server.log",
                   {"QT_QPA_PLATFORM=offscreen"});
    Program client(suite / "OXA/OXA", {"run"}, suite / "OXA", dir.path() / "client.log", {});
    ASSERT_TRUE(server.started() && client.started());
    ASSERT_TRUE(serverListens()) << log("server.log");

    DeviceMap devices;
    ASSERT_TRUE(ReadDeviceList(*Utf8ToWide((suite / "config/rgn_dev.bin").string()), devices));
    ASSERT_EQ(devices.count(L"127.0.0.1"), 1u);
    EXPECT_EQ(devices.at(L"127.0.0.1").szName, *Utf8ToWide(kName));

    const fs::path channel = suite / "disks/D/RecordFiles" / todayText() / "IP_127.0.0.1-CH_00";
    ASSERT_TRUE(eventually(
        [&] {
            const auto files = filesIn(channel);
            return !files.empty() && fs::file_size(files.front()) > 2048;
        },
        kLimit))
        << log("server.log");

    const auto clip = oxa({"record", kwnet::test::kCameraIp, "--seconds", "3"});
    ASSERT_EQ(clip.exitCode, 0) << clip.output;
    const auto clips = filesIn(suite / "disks/D/OXA/Record");
    ASSERT_EQ(clips.size(), 1u);

    const auto removed = oxa({"device", "remove", kwnet::test::kCameraIp});
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_NE(removed.output.find("told the server"), std::string::npos) << removed.output;
    devices.clear();
    ASSERT_TRUE(ReadDeviceList(*Utf8ToWide((suite / "config/rgn_dev.bin").string()), devices));
    EXPECT_TRUE(devices.empty());

    // Recording of the camera stops: its last file is closed, and no new one begins.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& f : filesIn(channel))
                if (platform::isFileLocked(f.string())) return false;
            return true;
        },
        kLimit));
    const auto recorded = filesIn(channel);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(filesIn(channel), recorded);

    // The watch asked for every stamp; each is the MD5 of the bytes after the header.
    std::vector<fs::path> all = recorded;
    all.push_back(clips.front());
    for (const auto& file : all) {
        ASSERT_TRUE(eventually([&] { return testsupport::stamped(file); }, kLimit))
            << file << "\n"
            << log("client.log");
        const std::string bytes = platform::readFile(file.string()).value_or("");
        EXPECT_EQ(bytes.substr(1888, 32), digestAfterHeader(file)) << file;
        CAviFile check;
        EXPECT_TRUE(check.CheckFileMD5(*Utf8ToWide(file.string()))) << file;
    }

    // The player's search of today finds the scheduled and the manual recordings.
    CLocalConfigStore store;
    ASSERT_NE(store.Open(*Utf8ToWide((suite / "config/db/oxa.db").string())), nullptr);
    LocalConfigPaths paths = LocalConfigPaths::Defaults();
    ASSERT_EQ(store.ReadLocalConfig(paths), 1);
    store.Close();
    SearchRequest request;
    const std::string today = todayText();
    request.year = std::stoi(today.substr(0, 4));
    request.month = std::stoi(today.substr(4, 2));
    request.day = std::stoi(today.substr(6, 2));
    request.kinds = SearchKindMask(0);
    request.hasDevice = true;
    request.deviceKey = L"127.0.0.1";
    request.deviceName = *Utf8ToWide(kName);
    request.backPath = paths.szBackPath;
    request.recordPath = paths.szRecordPath;
    request.alarmPath = paths.szAlarmPath;
    request.disks = EnumDiskRoots();
    ASSERT_TRUE(
        LoadDiskCfg(*Utf8ToWide((suite / "VELMO/LogFile/diskCfg.ini").string()), request.disks));
    std::map<int, std::size_t> found;
    std::atomic<bool> cancel{false};
    SearchRecordings(
        request, [&](int kind, std::vector<std::wstring> files) { found[kind] += files.size(); },
        cancel);
    EXPECT_EQ(found[PLAYLIST_PLAN], recorded.size());
    EXPECT_EQ(found[PLAYLIST_RECORD], 1u);
}

TEST_F(SuiteEndToEnd, a_camera_the_server_cannot_record_is_named_with_the_cause_and_fails) {
    kwnet::test::TestCam::Options options;
    options.channels = 2;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());

    Program server(suite / "VELMO/Tessly", {}, suite / "VELMO", dir.path() / "server.log",
                   {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(serverListens()) << log("server.log");
    // The server with automatic recording and no camera.
    ASSERT_TRUE(eventually(
        [&] {
            return oxa({"device", "list"})
                       .output.find("the server runs but does not record: it has no device") !=
                   std::string::npos;
        },
        kLimit))
        << oxa({"device", "list"}).output;
    // The client's wait for a camera follows the time scale: a busy machine under the
    // sanitizers gets three times the 20 s.
    ::setenv("VELMO_TIME_SCALE", "3", 1);

    const std::string port = std::to_string(cam.port());
    const auto wrong = oxa({"device", "add", kwnet::test::kCameraIp, "--port", port, "--user",
                            kwnet::test::kCameraUser, "--password-stdin", "--channels", "2"},
                           "WRONG\n");
    EXPECT_EQ(wrong.exitCode, 6) << wrong.output;
    EXPECT_NE(wrong.output.find("127.0.0.1: login refused (user name or password)"),
              std::string::npos)
        << wrong.output;
    EXPECT_EQ(wrong.output.find("records"), std::string::npos) << wrong.output;
    const auto listed = oxa({"device", "list"});
    EXPECT_NE(listed.output.find("login refused (user name or password)"), std::string::npos)
        << listed.output;
    EXPECT_EQ(listed.output.find("the server records"), std::string::npos) << listed.output;

    // The right password: recorded.
    const auto fixed = oxa({"device", "credentials", kwnet::test::kCameraIp, "--password-stdin"},
                           std::string(kwnet::test::kCameraPassword) + "\n");
    EXPECT_EQ(fixed.exitCode, 0) << fixed.output << log("server.log");
    EXPECT_NE(fixed.output.find("the server records 127.0.0.1 (2 channels)"), std::string::npos)
        << fixed.output;
    EXPECT_NE(oxa({"device", "list"}).output.find("recording"), std::string::npos);

    // The right password at a port where nothing listens.
    ASSERT_EQ(oxa({"device", "remove", kwnet::test::kCameraIp}).exitCode, 0);
    const kwnet::test::ClosedPort closed;
    const int dead = closed.port();
    ASSERT_NE(dead, 0);
    const auto noAnswer =
        oxa({"device", "add", kwnet::test::kCameraIp, "--port", std::to_string(dead), "--user",
             kwnet::test::kCameraUser, "--password-stdin"},
            std::string(kwnet::test::kCameraPassword) + "\n");
    // Nothing to act on yet: a camera may come up later, and the server goes on trying.
    EXPECT_EQ(noAnswer.exitCode, 7) << noAnswer.output;
    EXPECT_NE(noAnswer.output.find("the server is still trying 127.0.0.1, not recorded yet: no "
                                   "answer on port " +
                                   std::to_string(dead)),
              std::string::npos)
        << noAnswer.output;
    EXPECT_EQ(noAnswer.output.find("records"), std::string::npos) << noAnswer.output;
    ::unsetenv("VELMO_TIME_SCALE");

    // The state file is the server's user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((suite / "VELMO/Tessly.state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

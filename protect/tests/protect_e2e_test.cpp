// The watchdog beside the real server in a temporary suite, recording the loopback test camera:
// a server killed while recording comes back by itself and records again, also when it dies again
// at once or its flag file is damaged; a clean exit ends the watchdog whatever the flag file held.
// And a server whose X display dies closes its files as at a stop and is started again offscreen.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "oxa/device_store.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/kwnet/avi_layout.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/flag_file.h"
#include "tools/testsupport/recording_tree.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait.h"
#ifdef XVFB
#include "tools/testsupport/x11.h"
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::recordings;

constexpr auto kEventually = 180s;
// Several seconds of the camera's stream: the file is being written, not just opened.
constexpr std::uintmax_t kGrownBytes = 64 * 1024;
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "secret";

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
        return platform::iniReadString(suite.programDir() + kFlagFileName, kFlagFileSection,
                                       kFlagFileKey, L"");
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

// What a case does to Flag.ini before it ends the server.
enum class FlagDamage { none, empty, garbage, oversized, missing };
// How a case ends the recording server.
enum class Ending { kill, killTwice, cleanStop };

struct RecoveryCase {
    const char* name;
    Ending ending;
    FlagDamage damage;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

// Larger than any settings file may be (platform/ini reads none over 1 MiB).
constexpr std::size_t kOversizedFlagBytes = 2 * 1024 * 1024;

void damageFlag(const std::filesystem::path& flag, FlagDamage damage) {
    switch (damage) {
        case FlagDamage::none:
            break;
        case FlagDamage::empty:
            std::ofstream(flag, std::ios::binary | std::ios::trunc);
            break;
        case FlagDamage::garbage: {
            // Not text: a stray byte-order mark, NULs, a torn section and a cut character.
            const unsigned char bytes[] = {0xff, 0xfe, 0x00, 0x01, '[', 'F',  'l',
                                           'a',  'g',  0x80, '\n', 'f', 'l',  'a',
                                           'g',  0x00, '=',  0x03, '1', '\n', 0xc3};
            std::ofstream(flag, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
            break;
        }
        case FlagDamage::oversized:
            std::ofstream(flag, std::ios::binary | std::ios::trunc)
                << "[FlagInfo]\nflag=1\n"
                << std::string(kOversizedFlagBytes, '#');
            break;
        case FlagDamage::missing:
            std::filesystem::remove(flag);
            break;
    }
}

class ProtectRecovery : public ProtectEndToEnd, public ::testing::WithParamInterface<RecoveryCase> {
protected:
    ProtectRecovery() {
        // The log as shipped: the watchdog's own log is written whatever the switch says.
        std::ofstream(suite.root() / "VELMO/Config.ini") << "[WRITELOG]\nISLOG=1\n";
        // The server is started as an operator would, with no display and no platform chosen.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
    }
    std::filesystem::path logFile(const char* name) const {
        return suite.root() / "VELMO/LogFile" / name;
    }
    std::string watchLog() const {
        std::ifstream in(logFile("Protect.log"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    int restartLines() const {
        const std::string text = watchLog();
        int lines = 0;
        for (std::size_t at = text.find("[Protect] restart "); at != std::string::npos;
             at = text.find("[Protect] restart ", at + 1)) {
            ++lines;
        }
        return lines;
    }
    // A recording that is not among `before` has grown past a few seconds of stream.
    bool newRecordingGrew(const std::set<std::filesystem::path>& before) const {
        for (const auto& file : recordings(tree())) {
            if (!before.contains(file) && grewPast(file, kGrownBytes)) return true;
        }
        return false;
    }
};

TEST_P(ProtectRecovery, the_server_records_again_after_a_crash_and_stays_down_after_a_clean_stop) {
    const RecoveryCase c = GetParam();
    kwnet::test::TestCam camera({1, kUser, kPassword, "digest", {}});
    ASSERT_TRUE(camera.ready());
    addCamera(camera.port());

    ASSERT_TRUE(platform::startProcess(server(), {}, suite.root() / "VELMO"));
    // Recording, and the watchdog has read the server's 1.
    ASSERT_TRUE(eventually(
        [&] {
            const auto files = recordings(tree());
            return watchLog().find(") records") != std::string::npos && !files.empty() &&
                   grewPast(*files.rbegin(), kGrownBytes);
        },
        kEventually))
        << watchLog();
    const std::vector<pid_t> first = servers();
    ASSERT_EQ(first.size(), 1u);
    const auto before = recordings(tree());
    damageFlag(suite.root() / "VELMO/Flag.ini", c.damage);

    if (c.ending == Ending::cleanStop) {
        ::kill(first.front(), SIGTERM);
        ASSERT_TRUE(eventually([&] { return platform::findProgramProcesses(protect()).empty(); },
                               kEventually))
            << watchLog();
        EXPECT_TRUE(servers().empty()) << watchLog();
        EXPECT_EQ(flag(), L"2");
        EXPECT_EQ(restartLines(), 0) << watchLog();
        return;
    }

    ::kill(first.front(), SIGKILL);
    int restarts = 1;
    if (c.ending == Ending::killTwice) {
        // The restarted server dies again long before it could settle and write its 1.
        pid_t second = -1;
        ASSERT_TRUE(eventually(
            [&] {
                const auto now = servers();
                if (now.size() == 1 && now.front() != first.front()) second = now.front();
                return second > 0;
            },
            kEventually))
            << watchLog();
        ::kill(second, SIGKILL);
        restarts = 2;
    }
    ASSERT_TRUE(eventually([&] { return newRecordingGrew(before); }, kEventually)) << watchLog();
    EXPECT_TRUE(eventually([&] { return flag() == L"1"; }, kEventually))
        << "the flag file is whole again";
    EXPECT_EQ(restartLines(), restarts) << watchLog();
    // A server started by the watchdog chose the offscreen platform itself, and said so where
    // the watchdog keeps its standard error.
    std::ifstream err(logFile("Tessly-stderr.log"), std::ios::binary);
    const std::string errText{std::istreambuf_iterator<char>(err), {}};
    EXPECT_NE(errText.find("Qt's offscreen platform"), std::string::npos) << errText;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectRecovery,
    ::testing::Values(RecoveryCase{"killed", Ending::kill, FlagDamage::none},
                      RecoveryCase{"killed_twice", Ending::killTwice, FlagDamage::none},
                      RecoveryCase{"killed_flag_empty", Ending::kill, FlagDamage::empty},
                      RecoveryCase{"killed_flag_garbage", Ending::kill, FlagDamage::garbage},
                      RecoveryCase{"killed_flag_2MiB", Ending::kill, FlagDamage::oversized},
                      RecoveryCase{"killed_flag_missing", Ending::kill, FlagDamage::missing},
                      RecoveryCase{"stopped_flag_empty", Ending::cleanStop, FlagDamage::empty},
                      RecoveryCase{"stopped_flag_garbage", Ending::cleanStop, FlagDamage::garbage},
                      RecoveryCase{"stopped_flag_2MiB", Ending::cleanStop, FlagDamage::oversized},
                      RecoveryCase{"stopped_flag_missing", Ending::cleanStop, FlagDamage::missing}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

#ifdef XVFB
// Whether a recording was closed as a stop closes it: its header names no index of a recording
// under way (the reserved chunk is JUNK again, the stamp area inside it).
bool closedWhole(const std::filesystem::path& file) {
    const auto bytes = platform::readFile(file.string());
    if (!bytes) return false;
    const auto layout = kwnet::parseAviHeader(
        std::string_view(*bytes).substr(0, std::min(bytes->size(), kwnet::kAviHeaderReadSize)));
    return layout && layout->stampInJunk;
}

// The server records on an X display, which then dies under it: Qt's xcb platform would exit on
// the spot under the recording threads (SIGSEGV, every file cut). The server stops recording as
// at a stop, says why, and ends with a status the watchdog takes for a crash; the watchdog's
// next server finds the display gone, runs offscreen and records again.
// Puts back the variables that the X server of a test sets for the programs it starts.
class DisplayEnvironment {
public:
    DisplayEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~DisplayEnvironment() {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) {
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
    }
    DisplayEnvironment(const DisplayEnvironment&) = delete;
    DisplayEnvironment& operator=(const DisplayEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {"DISPLAY", "QT_QPA_PLATFORM", "ASAN_OPTIONS"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProtectEndToEnd, a_server_whose_display_dies_closes_its_files_and_records_again) {
    const DisplayEnvironment environment;
    testsupport::XServer display;
    ASSERT_TRUE(display.start(XVFB));
    // libxkbcommon-x11 hands the server strndup strings that ASan's strict string checks take
    // for overflows (server/tests/dlgs.cmake): not checked in the server on X.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (asanBefore + ":strict_string_checks=0").c_str(), 1);
    kwnet::test::TestCam camera({1, kUser, kPassword, "digest", {}});
    ASSERT_TRUE(camera.ready());
    addCamera(camera.port());

    const auto errorLog = suite.root() / "first-server.log";
    const platform::UniqueFd errorFd(
        ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(errorFd);
    // The test's own child, so that it sees how the server ended.
    const pid_t first =
        platform::startChildProcess(server(), {}, suite.root() / "VELMO", errorFd.get());
    ASSERT_GT(first, 0);
    const auto watchLog = [&] {
        return platform::readFile((suite.root() / "VELMO/LogFile/Protect.log").string())
            .value_or("");
    };
    ASSERT_TRUE(eventually(
        [&] {
            const auto files = recordings(tree());
            return watchLog().find(") records") != std::string::npos && !files.empty() &&
                   grewPast(*files.rbegin(), kGrownBytes);
        },
        kEventually))
        << watchLog();
    const auto before = recordings(tree());

    display.stop();
    int status = 0;
    ASSERT_TRUE(
        eventually([&] { return ::waitpid(first, &status, WNOHANG) == first; }, kEventually));
    const std::string said = platform::readFile(errorLog.string()).value_or("");
    ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << said;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find("the display " + display.display() + " went away"), std::string::npos)
        << said;

    // Every file it was writing was closed whole, and plays.
    for (const auto& file : before) {
        EXPECT_TRUE(closedWhole(file)) << file;
        const auto probe = kwnet::test::ffprobe(file);
        ASSERT_TRUE(probe.has_value()) << file;
        EXPECT_EQ(probe->codec, "h264") << file;
        EXPECT_GT(kwnet::test::ffprobeDecodedFrames(file), 0) << file;
    }

    // The watchdog's next server records, offscreen.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& file : recordings(tree())) {
                if (!before.contains(file) && grewPast(file, kGrownBytes)) return true;
            }
            return false;
        },
        kEventually))
        << watchLog();
    const std::string next =
        platform::readFile((suite.root() / "VELMO/LogFile/Tessly-stderr.log").string())
            .value_or("");
    EXPECT_NE(next.find("cannot be reached"), std::string::npos) << next;
    EXPECT_NE(next.find("Qt's offscreen platform"), std::string::npos) << next;
}
#endif

}  // namespace

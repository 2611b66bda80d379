// The oldest promise of the suite through crashes: the installed server killed with SIGKILL twice
// while it records the loopback test camera, then stopped cleanly once, and the real client and
// stamp service started over what it left. Every file gets the stamp that md5sum gives for its
// bytes after the header, the player's check finds it good, the crash index still reads as
// before; a file that is no recording is refused with the reason and never stamped.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "oxa/tests/client_suite.h"
#include "oxa/tests/installed_suite.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/sqlite/cppsqlite3.h"
#include "player/core/file_check.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/recording_tree.h"
#include "tools/testsupport/stamped.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::recordings;

constexpr auto kLimit = testsupport::kProgramLimit;
constexpr int kChannels = 2;
constexpr int kKills = 2;
// Where the recorder's AVI header keeps the first stream's super index; its tag is "indx" while
// the file is written (the crash index) and "JUNK" once it is closed.
constexpr std::size_t kIndexChunkAt = 252;

std::string bytesAt(const fs::path& file, std::size_t at, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(count, '\0');
    if (!in.seekg(static_cast<std::streamoff>(at)) || !in.read(bytes.data(), count)) return {};
    return bytes;
}

std::string readText(const fs::path& file) {
    return platform::readFile(file.string()).value_or("");
}

class CrashStamp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(oxatest::installSuite(suite, dir.path() / "install.log"));
        suite = fs::canonical(suite);
        // The test restarts the server itself, as the watchdog would.
        fs::remove(suite / "VELMO" / "Protect");
        platform::setSuiteDir(suite);
        const std::string address = testsupport::privateLoopback();
        platform::iniWriteString(*Utf8ToWide((suite / "VELMO/lang/languageVELMO.ini").string()),
                                 L"SVRCONFIG", L"BINDADDR", *Utf8ToWide(address));
        platform::iniWriteString(*Utf8ToWide((suite / "Sumrook/config/language.ini").string()),
                                 L"SVRCONFIG", L"BINDADDR", *Utf8ToWide(address));
    }
    void TearDown() override {
        for (const char* program : {"VELMO/Tessly", "OXA/OXA", "Sumrook/Sumrook"}) {
            for (pid_t pid : platform::findProgramProcesses((suite / program).string()))
                ::kill(pid, SIGKILL);
        }
        platform::setSuiteDir({});
    }

    std::unique_ptr<oxatest::Program> startServer(int run) {
        return std::make_unique<oxatest::Program>(
            suite / "VELMO/Tessly", std::vector<std::string>{}, suite / "VELMO",
            dir.path() / ("server" + std::to_string(run) + ".log"),
            std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
    }
    // Every channel records into a file of its own, not among those before, whose crash index
    // has entries: a kill now cuts a file the recorder was keeping safe.
    bool recordsWithCrashIndex(const std::set<fs::path>& before) const {
        int ready = 0;
        for (const auto& file : recordings(tree())) {
            if (before.contains(file) || !platform::isFileLocked(file.string())) continue;
            if (bytesAt(file, kIndexChunkAt, 4) != "indx") return false;
            ++ready;
        }
        return ready == kChannels;
    }
    bool allUnlocked() const {
        for (const auto& file : recordings(tree()))
            if (platform::isFileLocked(file.string())) return false;
        return true;
    }
    std::string logs(int runs) const {
        std::string text;
        for (int run = 0; run < runs; ++run)
            text += "server " + std::to_string(run) + ":\n" +
                    readText(dir.path() / ("server" + std::to_string(run) + ".log"));
        return text + "client:\n" + readText(dir.path() / "client.log") + "\nstamp service:\n" +
               readText(suite / "Sumrook/LogFile/Sumrook.log");
    }
    fs::path tree() const { return suite / "disks/D/RecordFiles"; }

    testsupport::TempDir dir;
    fs::path suite = dir.path() / "suite";
};

TEST_F(CrashStamp, files_cut_by_kill_are_stamped_right_and_a_file_that_is_no_recording_is_not) {
    kwnet::test::TestCam::Options options;
    options.channels = kChannels;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());
    const auto added =
        oxatest::runProgram((suite / "OXA/OXA").string(), suite,
                            {"device", "add", kwnet::test::kCameraIp, "--port",
                             std::to_string(cam.port()), "--channels", std::to_string(kChannels),
                             "--user", kwnet::test::kCameraUser, "--password-stdin"},
                            std::string(kwnet::test::kCameraPassword) + "\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;

    // Killed twice while it records, then stopped as Ctrl-C stops it.
    std::set<fs::path> cut;
    for (int run = 0; run <= kKills; ++run) {
        const auto before = recordings(tree());
        auto server = startServer(run);
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(eventually([&] { return recordsWithCrashIndex(before); }, kLimit))
            << logs(run + 1);
        for (const auto& file : recordings(tree()))
            if (run < kKills && platform::isFileLocked(file.string())) cut.insert(file);
        ::kill(server->pid(), run < kKills ? SIGKILL : SIGTERM);
        std::optional<int> status;
        ASSERT_TRUE(eventually([&] { return (status = server->ended()).has_value(); }, kLimit));
        EXPECT_EQ(*status, run < kKills ? 128 + SIGKILL : 0) << logs(run + 1);
    }
    ASSERT_TRUE(allUnlocked());
    const auto files = recordings(tree());
    ASSERT_EQ(cut.size(), static_cast<std::size_t>(kKills * kChannels));
    ASSERT_GE(files.size(), static_cast<std::size_t>((kKills + 1) * kChannels));
    std::map<fs::path, long> framesBefore;
    for (const auto& file : files) {
        // What the crash left: the crash index in place, the stamp area zero.
        EXPECT_EQ(bytesAt(file, kIndexChunkAt, 4), cut.contains(file) ? "indx" : "JUNK") << file;
        EXPECT_FALSE(testsupport::stamped(file)) << file;
        framesBefore[file] = kwnet::test::ffprobeDecodedFrames(file);
        EXPECT_GT(framesBefore[file], 0) << file;
    }
    // A file of the user's own in a channel folder, with zeros where a stamp goes.
    const fs::path foreign = files.begin()->parent_path() / "235959.avi";
    std::string plain(64 * 1024, 'p');
    plain.replace(kStampOffset, kStampSize, std::string(kStampSize, '\0'));
    std::ofstream(foreign, std::ios::binary) << plain;

    // The client as run.sh starts it, over the suite as the crashes left it.
    oxatest::Program client(suite / "OXA/OXA", {"run"}, suite / "OXA", dir.path() / "client.log",
                            {});
    ASSERT_TRUE(client.started());
    for (const auto& file : files) {
        ASSERT_TRUE(eventually([&] { return testsupport::stamped(file); }, kLimit))
            << file << "\n"
            << logs(kKills + 1);
        EXPECT_EQ(bytesAt(file, kStampOffset, kStampSize), testsupport::md5sumAfterHeader(file))
            << file;
        CAviFile check;
        EXPECT_TRUE(check.CheckFileMD5(*Utf8ToWide(file.string()))) << file;
        EXPECT_EQ(kwnet::test::ffprobeDecodedFrames(file), framesBefore[file]) << file;
    }
    const std::string refusal =
        "the stamp service does not stamp " + foreign.string() + ": not a recording";
    ASSERT_TRUE(eventually(
        [&] { return readText(dir.path() / "client.log").find(refusal) != std::string::npos; },
        kLimit))
        << logs(kKills + 1);

    ::kill(client.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return client.ended().has_value(); }, kLimit));
    const std::string said = readText(dir.path() / "client.log");
    EXPECT_EQ(said.find("asked for the stamp of " + foreign.string()), std::string::npos) << said;
    EXPECT_NE(said.find("1 the stamp service would refuse"), std::string::npos) << said;
    EXPECT_EQ(platform::readFile(foreign.string()), plain);
}

}  // namespace

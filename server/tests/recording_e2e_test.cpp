// The whole server against the real device network library and the loopback test camera: a
// temporary suite with one device, Start, a playable file in the recording tree, Stop.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QProcess>
#include <QTableWidget>

#include "oxa/device_store.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/core/device_reaper.h"
#include "server/core/server_db.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/ui/image_button.h"
#include "server/ui/main_window.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventuallyPumping;

// The one limit shared by every eventuallyPumping wait in the test below.
constexpr auto kEventually = 60s;
// Enough recorded bytes that the file holds several seconds of the camera's 500 kbit/s.
constexpr std::uintmax_t kMinRecordedBytes = 64 * 1024;

// The test camera on a free loopback port.
class TestCamera {
public:
    // Starts TESTCAM with port 0 and reads its standard output until the first full line, which
    // must be exactly "READY <port>". For example, "READY 40123\n" trims and splits into {"READY",
    // "40123"} and gives port 40123. If any step fails, port_ stays 0, and the test stops on its
    // ASSERT_GT.
    explicit TestCamera(int channels) {
        process_.setProgram(TESTCAM);
        process_.setArguments({"--port", "0", "--channels", QString::number(channels)});
        process_.start();
        if (!process_.waitForStarted(10000)) return;
        QByteArray out;
        const auto end = std::chrono::steady_clock::now() + 30s;
        // Output can arrive in pieces, so it is gathered until a newline appears or 30 seconds
        // pass. Each wait gives up after one second, so the deadline is checked again.
        while (!out.contains('\n') && std::chrono::steady_clock::now() < end) {
            process_.waitForReadyRead(1000);
            out += process_.readAllStandardOutput();
        }
        const QList<QByteArray> words = out.trimmed().split(' ');
        if (words.size() == 2 && words[0] == "READY") port_ = words[1].toInt();
    }
    // Ends the camera politely first. If it has not finished within ten seconds it is killed, and
    // the second wait lets that kill complete.
    ~TestCamera() {
        process_.terminate();
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished(10000);
    }
    int port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

// Returns every .avi file below the tree in the order the walk yields them. A missing tree gives
// an empty list, and a walk error gives the files found so far instead of an exception.
std::vector<std::filesystem::path> recordings(const std::filesystem::path& tree) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (!std::filesystem::exists(tree, ec)) return files;
    // The server removes a channel folder that got no file while the walk goes on: the
    // iterator's throwing increment would take that for a failure of the test.
    std::filesystem::recursive_directory_iterator it(tree, ec);
    // The error_code forms of the constructor and of increment end the loop on an error rather
    // than throwing.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".avi") {
            files.push_back(it->path());
        }
    }
    return files;
}

// A recording in the tree has grown past a few seconds of the camera's stream.
bool recordingGrew(const std::filesystem::path& tree) {
    // Only the first file the walk yields is measured against kMinRecordedBytes.
    const auto files = recordings(tree);
    return !files.empty() && std::filesystem::file_size(files.front()) > kMinRecordedBytes;
}

// Asks ffprobe to list the streams while printing only errors. The file counts as playable when
// ffprobe finishes within a minute, exits 0 and reports a stream with codec_type=video.
bool ffprobeReadsVideo(const std::filesystem::path& file) {
    QProcess probe;
    probe.start(FFPROBE, {"-v", "error", "-show_streams", QString::fromStdString(file.string())});
    if (!probe.waitForFinished(60000)) return false;
    return probe.exitCode() == 0 && probe.readAllStandardOutput().contains("codec_type=video");
}

TEST(RecordingEndToEnd, records_a_playable_file_moves_to_the_next_disk_and_stops) {
    // Maps two drives, so recording has a second disk to move to when D runs low.
    testsupport::TempSuite suite({'D', 'E'});
    // The library keeps its own drive map, found through the suite folder of the environment.
    ::setenv(platform::kSuiteDirEnv, suite.root().c_str(), 1);
    platform::setTimeScale(0.2);
    auto prompt = std::make_shared<platform::ScriptedPrompt>();
    platform::setPrompt(prompt);

    // One channel, matching device.channels below.
    TestCamera camera(1);
    ASSERT_GT(camera.port(), 0) << "the test camera did not start";

    // Builds the program folder the server reads at start: the database copy, the English language
    // pack and its ini, and the LogFile folder.
    const auto velmo = suite.root() / "VELMO";
    std::filesystem::create_directories(velmo / "db");
    std::filesystem::copy_file(VELMO_DB_FILE, velmo / "db/Quillon.db");
    std::filesystem::create_directories(velmo / "lang");
    std::filesystem::copy_file(std::filesystem::path(VELMO_DATA_DIR) / "lang/english_us.txt",
                               velmo / "lang/english_us.txt");
    std::ofstream(velmo / "lang/languageVELMO.ini") << "[LANGUAGE_PACK]\nEnglish=english_us.txt\n";
    std::filesystem::create_directories(velmo / "LogFile");
    // Binary mode and the explicit length of 26 keep the embedded zero bytes. Built from the
    // literal alone, the string would stop at the first zero.
    std::ofstream(velmo / "LogFile/diskCfg.ini", std::ios::binary) << std::string(
        "\x02\x00\x01\x00\x00\x00"
        "D\x00:\x00\\\x00\x00\x00"
        "\x01\x00\x00\x00"
        "E\x00:\x00\\\x00\x00\x00",
        26);
    oxa::DeviceRows device;
    device.ip = "127.0.0.1";
    // The device row points at the port the loopback camera reported.
    device.port = camera.port();
    device.channels = 1;
    oxa::Failure failure;
    ASSERT_TRUE(oxa::AddDeviceRows((velmo / "db/Quillon.db").string(), device, failure))
        << failure.message;
    {
        // The Start button starts recording here, not the start-up.
        CppSQLite3DB sql;
        // The connection lives only inside this block, so it is gone before the server opens the
        // same database below.
        sql.open((velmo / "db/Quillon.db").c_str());
        sql.execDML("UPDATE VideoConfig SET IsAutoRecord = 0;");
    }

    theApp.m_strAppDir = suite.programDir();
    theApp.m_strDBPath = theApp.m_strAppDir + L"db\\Quillon.db";
    theApp.m_strFlagIniPath = theApp.m_strAppDir + kFlagFileName;
    theApp.m_strProtectPath = theApp.m_strAppDir + L"ProtectE2E.exe";
    // Switches the diagnostic log on before the window starts, so logText can later find the
    // disk-switch line.
    suite.enableLog();
    ASSERT_TRUE(CServerDB::GetInstance()->Open(theApp.m_strDBPath));

    {
        // The fleet and the window live only in this block, so both are destroyed before the
        // reaper wait and the database close at the end.
        const std::unique_ptr<DeviceFleet> fleet = MakeDeviceMapFleet();
        MainWindowServices services;
        services.writeEvent = [](const LogEventType& event) {
            CServerDB::GetInstance()->WriteEvent(event);
        };
        services.getVideoConfig = [](__VideoConfig& c) {
            return CServerDB::GetInstance()->GetVideoConfig(c);
        };
        services.loadAllDevices = [] {
            CServerDB::GetInstance()->LoadAllDevices(theApp.m_mapDevice);
        };
        CTesslyDlg dlg(*fleet, services);
        dlg.OnInitDialog();
        dlg.show();
        auto* list = dlg.findChild<QTableWidget*>("idc_1032");
        // The list should hold just the device added above. The log text is printed to explain a
        // failure.
        ASSERT_EQ(list->rowCount(), 1) << suite.logText();
        EXPECT_EQ(list->item(0, kColumnIp)->text(), "127.0.0.1");

        // idc_1000 is clicked twice in this test. The first click starts recording, and the click
        // further down stops it.
        dlg.findChild<CButtonST*>("idc_1000")->click();
        const auto tree = suite.drive('D') / "RecordFiles";
        // Waits until the first file on D passes 64 KiB, which shows data flowing from the camera
        // to the disk.
        ASSERT_TRUE(eventuallyPumping([&] { return recordingGrew(tree); }, kEventually))
            << "no recording grew in " << tree;
        EXPECT_TRUE(eventuallyPumping(
            [&] { return list->item(0, kColumnState)->text() == "Recording"; }, kEventually));
        EXPECT_EQ(theApp.m_bRecording, 1);
        EXPECT_EQ(theApp.GetCurDisk(), L"D:\\");

        // D runs low: the disk check moves recording to E, where the next file grows.
        dlg.m_pDiskManager->SetFreeSpaceSource(
            [](const std::wstring& root) -> std::optional<std::uint64_t> {
                constexpr std::uint64_t kGiB = 1ULL << 30;
                // D reports half a GiB free and every other root reports 100 GiB, so the disk
                // check should see D as short of space and E as roomy.
                return root == L"D:\\" ? kGiB / 2 : 100 * kGiB;
            });
        const auto treeE = suite.drive('E') / "RecordFiles";
        ASSERT_TRUE(eventuallyPumping([&] { return recordingGrew(treeE); }, kEventually))
            << "recording did not move to E";
        EXPECT_EQ(theApp.GetCurDisk(), L"E:\\");
        // The server's own log must record the move from D to E.
        EXPECT_NE(suite.logText().find("the disk[D:\\]->[E:\\]"), std::string::npos);

        dlg.findChild<CButtonST*>("idc_1000")->click();
        // Stopping counts as done only when the recording flag is clear and the record worker has
        // ended. After that, ffprobe reads files that are no longer being written.
        ASSERT_TRUE(eventuallyPumping(
            [&] { return theApp.m_bRecording == 0 && !dlg.RecordControl().IsWorkerRunning(); },
            kEventually));
        auto files = recordings(tree);
        const auto filesE = recordings(treeE);
        files.insert(files.end(), filesE.begin(), filesE.end());
        // There must be at least one file from D and one from E. Each must be readable video
        // inside a folder named for the camera's address and channel 0.
        ASSERT_GE(files.size(), 2u);
        for (const auto& f : files) {
            EXPECT_TRUE(ffprobeReadsVideo(f)) << f;
            EXPECT_NE(f.parent_path().filename().string().find("IP_127.0.0.1-CH_00"),
                      std::string::npos);
        }
        dlg.close();
    }
    // Waits up to 30 seconds for the reaper to go idle before the database is closed and the
    // prompt removed.
    EXPECT_TRUE(DeviceReaper::Instance().WaitIdle(30s));
    CServerDB::GetInstance()->Close();
    platform::setPrompt(nullptr);
}

}  // namespace

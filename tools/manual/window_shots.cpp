/*
 * Takes the server's window pictures for the manuals from a throw-away suite folder. The folder
 * holds the copied packs, a copy of the delivered database, drives D: and E: and the chosen
 * language. TakeWindowShots fixes the clock at a set moment and points theApp at the database
 * copy. It fills the copy with a morning of events and two cameras with their plans. Then it shows
 * the main window over a fleet that reports fixed rows, and each dialog in turn, saving each as a
 * PNG. Before returning it clears theApp's device map and database pointer and unhooks the clock.
 */
#include "tools/manual/window_shots.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "server/app_state.h"
#include "server/core/channel.h"
#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/core/server_db.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/ui/about_dlg.h"
#include "server/ui/config_dlg.h"
#include "server/ui/log_search_dlg.h"
#include "server/ui/main_window.h"
#include "server/ui/mod_device_dlg.h"
#include "server/write_log.h"

namespace manual {
namespace {

namespace fs = std::filesystem;

// A fixed moment, so every build draws the same pictures: Friday 15 May 2026, 10:20:30.
constexpr platform::LocalTime kShotTime{2026, 5, 15, 10, 20, 30, 0, 5};

constexpr wchar_t kGateIp[] = L"192.168.1.64";
constexpr wchar_t kYardIp[] = L"192.168.1.65";
constexpr int kGatePort = 554;
// The yard camera's channels. Rows() reports channel 3 as offline, so the list shows one offline
// channel among the recording ones.
constexpr int kYardChannels = 4;

// The device list as it looks while recording: the fleet's rows are all the window asks for.
class PictureFleet : public DeviceFleet {
public:
    // The fleet is never empty. Starting, stopping and restarting do nothing, and a sync request
    // always reports success.
    bool Empty() override { return false; }
    void StartAll() override {}
    void StopAll() override {}
    void RequestRestart() override {}
    bool RequestSync() override { return true; }
    // One gate row and four yard rows, five in all. Both cameras use kGatePort, as addDevices
    // writes it for both.
    std::vector<DeviceChannelRow> Rows() override {
        std::vector<DeviceChannelRow> rows{{1, kGateIp, kGatePort, 0, CHANNEL_RECORDING}};
        for (int ch = 0; ch < kYardChannels; ++ch) {
            rows.push_back(
                {2, kYardIp, kGatePort, ch, ch == 3 ? CHANNEL_OFFLINE : CHANNEL_RECORDING});
        }
        return rows;
    }
    void Clear() override {}
};

// A path that does not convert becomes an empty string.
std::wstring wide(const fs::path& p) { return Utf8ToWide(p.string()).value_or(L""); }

bool writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// The suite folder the windows run on: the packs, a copy of the delivered database, drives D:
// and E: (D: chosen for recording) and the language the pictures show.
bool makeSuite(const ShotSetup& setup, const fs::path& root) {
    std::error_code ec;
    // The error code is ignored, so a missing folder is no failure. Each run starts from an empty
    // suite.
    fs::remove_all(root, ec);
    fs::create_directories(root / "VELMO" / "db");
    fs::copy(setup.packDir, root / "VELMO" / "lang", fs::copy_options::recursive, ec);
    if (ec) return false;
    // The events and devices are written into this copy, never into the delivered file. The folder
    // was just removed, so the copy finds no file in its way.
    fs::copy_file(setup.database, root / "VELMO" / "db" / "Quillon.db", ec);
    if (ec) return false;
    std::string drives = "[Drives]\n";
    for (const char* d : {"D", "E"}) {
        drives += std::string(d) + "=disks/" + d + "\n";
        // Each drive folder gets the marker file, and drives.ini maps the drive letter to it.
        if (!writeFile(root / "disks" / d / platform::kDriveMarker, "")) return false;
    }
    const std::string language = WideToUtf8(setup.language);
    // D:\ as the one recording disk: a count of 1, then flag 1 and the root in UTF-16LE.
    const std::string diskFile(
        "\x01\x00\x01\x00\x00\x00"
        "D\x00:\x00\\\x00\x00\x00",
        14);
    // Stops at the first file that cannot be written; the remaining files are not written.
    return writeFile(root / "config" / "drives.ini", drives) &&
           writeFile(root / "config" / "lang" / "language.ini",
                     "[CURLANGUAGE]\nLANGUAGE=" + language + "\n") &&
           writeFile(root / "VELMO" / "LogFile" / "diskCfg.ini", diskFile);
}

// Two devices with their plans, as the outside client writes them: the gate camera records around
// the clock, the yard camera in working hours.
bool addDevices(CServerDB& db) {
    struct Camera {
        const wchar_t* name;
        const wchar_t* ip;
        int channels;
        __PeriodTime from, to;
    };
    // Only period 0 of each weekday is set: 00:00:00-23:59:59 for the gate, 07:30:00-19:00:00 for
    // the yard.
    const Camera cameras[] = {{L"Gate", kGateIp, 1, {0, 0, 0}, {23, 59, 59}},
                              {L"Yard", kYardIp, kYardChannels, {7, 30, 0}, {19, 0, 0}}};
    for (const Camera& c : cameras) {
        __DeviceInfo info;
        info.DevName = c.name;
        info.IPAddr = c.ip;
        info.Port = kGatePort;
        info.ChNum = c.channels;
        info.UserName = L"admin";
        info.Password = L"camera-password";
        // A refused row ends the whole run. Rows added before it stay in the copy.
        if (!db.AddDevice(info)) return false;
        for (int ch = 0; ch < c.channels; ++ch) {
            __ScheduleInfo plan;
            plan.IPAddr = c.ip;
            plan.Channel = ch;
            for (int d = 0; d < kDaysPerWeek; ++d) {
                __DaySchedule& day = plan.day[static_cast<std::size_t>(d)];
                day.nWeek = d;
                day.start[0] = c.from;
                day.end[0] = c.to;
            }
            if (!db.AddSchedule(plan)) return false;
        }
    }
    // Fills theApp.m_mapDevice, which findDevice and the dialogs read.
    return db.LoadAllDevices(theApp.m_mapDevice);
}

// A morning of events for the log search to find.
void writeEvents(CServerDB& db, platform::ManualClock& clock) {
    struct Entry {
        int hour, minute, code, major, minor;
        const wchar_t* ip;
    };
    const Entry entries[] = {
        {8, 0, LOG_SYSTEM_START, LOG_TYPE_SYSTEM, 1, L""},
        {8, 0, LOG_OPEN_VIDEO_OK, LOG_TYPE_OPERATION, 2, L""},
        {8, 0, LOG_CONNECTED, LOG_TYPE_DEVICE, 1, kGateIp},
        {8, 1, LOG_CONNECTED, LOG_TYPE_DEVICE, 1, kYardIp},
        {9, 12, LOG_DISCONNECTED, LOG_TYPE_DEVICE, 2, kYardIp},
        {9, 13, LOG_CONNECTED, LOG_TYPE_DEVICE, 1, kYardIp},
        {10, 5, LOG_DISK_CONFIG, LOG_TYPE_OPERATION, 1, L""},
    };
    for (const Entry& e : entries) {
        // Each event is stamped on the shot day at its own hour and minute, for example 09:12:00
        // for the yard's disconnect. The clock is set back to 10:20:30 afterwards.
        platform::LocalTime t = kShotTime;
        t.hour = e.hour;
        t.minute = e.minute;
        t.second = 0;
        clock.set(t);
        db.WriteEvent(e.code, e.major, e.minor, e.ip, 0);
    }
    clock.set(kShotTime);
}

// Searches every loaded device by IP. It returns null when addDevices failed before loading the
// map.
std::shared_ptr<CDevice> findDevice(const std::wstring& ip) {
    for (const auto& [id, device] : theApp.m_mapDevice) {
        if (device && device->m_DeviceInfo.IPAddr == ip) return device;
    }
    return nullptr;
}

bool save(QWidget& w, const fs::path& file) {
    // The pending events are processed after show so that the widget is laid out before it is
    // grabbed.
    w.show();
    QCoreApplication::processEvents();
    const QImage image = w.grab().toImage();
    if (image.isNull() || !image.save(QString::fromStdString(file.string()), "PNG")) {
        std::fprintf(stderr, "manual: cannot write %s\n", file.c_str());
        return false;
    }
    // The widget is hidden only after a successful save; on failure it stays shown.
    w.hide();
    return true;
}

}  // namespace

bool TakeWindowShots(const ShotSetup& setup) {
    const fs::path root = setup.workDir / "suite";
    if (!makeSuite(setup, root)) {
        std::fprintf(stderr, "manual: cannot make the suite folder in %s\n", root.c_str());
        return false;
    }
    fs::create_directories(setup.outDir);
    // The same clock is handed to writeEvents, which moves it event by event.
    const auto clock = std::make_shared<platform::ManualClock>(kShotTime);
    platform::setClock(clock);
    platform::setSuiteDir(root);
    // The log folder, application folder and flag file all lie in the suite, never in an installed
    // folder.
    SetLogFolder(wide(root / "VELMO") + L"/");

    theApp.m_strAppDir = wide(root / "VELMO") + L"/";
    theApp.m_strFlagIniPath = theApp.m_strAppDir + kFlagFileName;
    // No watchdog is ever started for the pictures: this program does not exist.
    theApp.m_strProtectPath = theApp.m_strAppDir + L"NoWatchdogForPictures.exe";
    theApp.m_bRecording = 0;

    CServerDB db;
    if (!db.Open(theApp.m_strAppDir + L"db/Quillon.db")) {
        std::fprintf(stderr, "manual: cannot open the database copy\n");
        return false;
    }
    // Points at the stack object db. It is cleared again before db closes.
    theApp.m_pDB = &db;
    CLanguage::GetInstance()->SetLangDir(theApp.m_strAppDir + L"lang/");
    CLanguage::GetInstance()->LoadLanguage(setup.language);
    // The events go in before the devices are added and loaded.
    writeEvents(db, *clock);
    // ok keeps the first failure. Later dialogs are still set up, but "ok &&" skips their saves.
    bool ok = addDevices(db);

    PictureFleet fleet;
    MainWindowServices services;
    services.writeEvent = [&db](const LogEventType& event) {
        db.WriteEvent(event);
    };
    services.startListen = [] {};
    services.getVideoConfig = [&db](__VideoConfig& config) { return db.GetVideoConfig(config); };
    {
        CTesslyDlg main(fleet, services);
        main.OnInitDialog();
        // The picture shows the recording state. The window is set back to idle afterwards, before
        // the dialogs are shown.
        main.OnRecordState(RECORD_RUNNING);
        ok = ok && save(main, setup.outDir / "main.png");
        main.OnRecordState(RECORD_IDLE);

        {
            CConfigDlg dlg(&main);
            dlg.SetDiskCfgPath(main.m_strDiskCfgPath);
            // The config dialog takes its own array of the main window's m_nLocalDisk disks.
            auto disks =
                std::make_unique<__DiskInfo[]>(static_cast<std::size_t>(main.m_nLocalDisk));
            for (int i = 0; i < main.m_nLocalDisk; ++i)
                disks[static_cast<std::size_t>(i)] = main.m_LocalDisk[static_cast<std::size_t>(i)];
            dlg.SetLocalDisks(std::move(disks), main.m_nLocalDisk);
            dlg.OnInitDialog();
            ok = ok && save(dlg, setup.outDir / "config.png");
        }
        if (const auto yard = findDevice(kYardIp)) {
            ModDeviceDlg dlg(&main);
            dlg.m_pDevice = yard;
            // The dialog shows the yard camera's first channel.
            dlg.m_nChannel = 0;
            dlg.OnInitDialog();
            ok = ok && save(dlg, setup.outDir / "modify.png");
        } else {
            std::fprintf(stderr, "manual: the yard camera did not load\n");
            ok = false;
        }
        {
            CLogSearchDlg dlg(&main);
            dlg.OnInitDialog();
            // Runs the search, so the picture shows the events that writeEvents stored.
            dlg.OnBnClickedSearch();
            ok = ok && save(dlg, setup.outDir / "logsearch.png");
        }
        {
            CAboutDlg dlg(&main);
            dlg.OnInitDialog();
            ok = ok && save(dlg, setup.outDir / "about.png");
        }
        // The devices are dropped inside the block, while db is still open.
        theApp.m_mapDevice.clear();
    }
    theApp.m_pDB = nullptr;
    db.Close();
    // Unhooks the manual clock that was set at the start.
    platform::setClock(nullptr);
    return ok;
}

}  // namespace manual

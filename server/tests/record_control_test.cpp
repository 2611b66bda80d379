/*
 * Tests recording control by driving a CRecordControl against a fake window, a fake device fleet
 * and a disk manager whose free space, capacity and deletable-recordings figures come from maps
 * the fixture owns. A typical test builds a control through makeControl or controlOver, often
 * starts its disk-check thread, and presses start through press, which waits until the start
 * worker reports itself done through the fake window. It then checks the flag file, the window's
 * states and statuses, the event codes collected through the EventWriter, the scripted prompt's
 * texts and the log. Tests that mount a tmpfs run in a private mount namespace and read the
 * drive's real figures instead of the maps.
 */
#include "server/core/record_control.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/prompt/prompt.h"
#include "server/app_state.h"
#include "server/core/disk_manager.h"
#include "server/core/state_file.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// kLow, half a GiB, is below the 1024 MB minimum free space, so a drive reporting it counts as
// low; kLots, 100 GiB, always counts as having room.
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kLow = kGiB / 2;
constexpr std::uint64_t kLots = 100 * kGiB;
// A drive smaller than the minimum free space (never below 1024 MB).
constexpr std::uint64_t kSmallDrive = 300ULL << 20;

// Event-log codes that recording control writes.
constexpr int kOpenVideoOk = 9;
constexpr int kCloseVideo = 11;
constexpr int kDiskFullOverwrite = 12;
// Written when no drive has room; several tests count it to check that a run of failures writes it
// only once.
constexpr int kDiskNotEnough = 18;

// Records every call the control makes instead of drawing anything. The start worker and the check
// thread call it from their own threads while the test reads it, so each list is guarded by one
// mutex and read through copies.
class FakeWindow : public RecordWindow {
public:
    // Appended in call order, so tests compare the whole sequence, for example RUNNING then
    // STOPPING then IDLE for a start and a stop.
    void SendRecordState(RecordState s) override {
        std::lock_guard lock(m);
        states.push_back(s);
    }
    void EnableStartButton(bool e) override {
        std::lock_guard lock(m);
        enables.push_back(e);
    }
    void SetCalibrationTimer(std::chrono::milliseconds p) override {
        std::lock_guard lock(m);
        timer = p;
    }
    // Clears the pending period and counts the kill, so a test can tell that stopping removed the
    // timer.
    void KillCalibrationTimer() override {
        std::lock_guard lock(m);
        timer.reset();
        ++kills;
    }
    void ShowStatus(int text) override {
        std::lock_guard lock(m);
        statuses.push_back(text);
    }
    // Atomic and outside the mutex: press reads the count before clicking and polls until it
    // rises, which is how tests know the worker has ended.
    void RecordWorkerDone() override { ++workersDone; }

    // Returns a copy taken under the lock, so the caller can compare it while worker threads still
    // append.
    std::vector<RecordState> statesNow() {
        std::lock_guard lock(m);
        return states;
    }
    std::vector<int> statusesNow() {
        std::lock_guard lock(m);
        return statuses;
    }
    std::optional<std::chrono::milliseconds> timerNow() {
        std::lock_guard lock(m);
        return timer;
    }

    std::mutex m;
    std::vector<RecordState> states;
    std::vector<bool> enables;
    std::vector<int> statuses;
    std::optional<std::chrono::milliseconds> timer;
    int kills = 0;
    std::atomic<int> workersDone{0};
};

// Counts the control's calls to the devices; onStart and onStop let a test look at the flag file
// at the moment the devices start or stop, or hold the start worker inside StartAll.
class FakeFleet : public DeviceFleet {
public:
    explicit FakeFleet(int devices = 1) : devices(devices) {}
    // Empty depends only on the device count, so setting it to zero makes start refuse with the
    // add-equipment prompt.
    bool Empty() override { return devices == 0; }
    void StartAll() override {
        ++starts;
        if (onStart) onStart();
    }
    void StopAll() override {
        ++stops;
        if (onStop) onStop();
    }
    void RequestRestart() override { ++restarts; }
    // Always succeeds; the calibration test expects exactly one sync for one matching timer tick.
    bool RequestSync() override {
        ++syncs;
        return true;
    }
    std::vector<DeviceChannelRow> Rows() override { return {}; }
    void Clear() override {}
    int devices;
    std::atomic<int> starts{0}, stops{0}, restarts{0}, syncs{0};
    std::function<void()> onStart, onStop;
};

// Shared setup: two drives D and E, both selected in that order, with plenty of free space,
// overwrite off and nothing recording.
class RecordControlTest : public ::testing::Test {
protected:
    // TempSuite is given drives D and E; the theApp fields the control reads are reset so each
    // test starts idle with no stop event and no current disk.
    RecordControlTest() : suite({'D', 'E'}) {
        // Shortens the control's waits; the calibration test compares the timer with
        // platform::scaled(20min) for this reason.
        platform::setTimeScale(0.01);
        suite.enableLog();
        theApp.m_strAppDir = suite.programDir();
        theApp.m_strFlagIniPath = suite.programDir() + kFlagFileName;
        theApp.m_strProtectPath = suite.programDir() + L"Protect.exe";
        theApp.m_bRecording = 0;
        theApp.m_bOverwrite = 0;
        theApp.m_hStopEvent.reset();
        theApp.m_VideoConfig = {};
        theApp.SetCurDisk(L"");
        // English strings are loaded so prompt texts can be compared with literal English
        // sentences.
        CLanguage::GetInstance()->SetLangDir(Utf8ToWide(VELMO_DATA_DIR "/lang/").value());
        CLanguage::GetInstance()->LoadLanguage(L"English");
        // The scripted prompt keeps every text shown, and is installed globally so the control's
        // prompts reach it.
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        free[L"D:\\"] = kLots;
        free[L"E:\\"] = kLots;
        // A root missing from the map yields no figure at all, which tests use to make a drive
        // absent by erasing its entry. The lock is needed because the check thread reads the map
        // while the test changes it.
        disks.SetFreeSpaceSource([this](const std::wstring& root) -> std::optional<std::uint64_t> {
            std::lock_guard lock(freeMutex);
            const auto it = free.find(root);
            if (it == free.end()) return std::nullopt;
            return it->second;
        });
        // Drives with no capacity entry report kLots, so only tests that set a capacity get a
        // drive smaller than the minimum.
        disks.SetCapacitySource([this](const std::wstring& root) -> std::optional<std::uint64_t> {
            std::lock_guard lock(freeMutex);
            const auto it = capacity.find(root);
            if (it == capacity.end()) return kLots;
            return it->second;
        });
        // Unless a test says otherwise, deleting recordings could give any drive room.
        disks.SetRecordingsSource([this](const std::wstring& root) -> std::optional<std::uint64_t> {
            std::lock_guard lock(freeMutex);
            const auto it = recordings.find(root);
            if (it == recordings.end()) return kLots;
            return it->second;
        });
        // Both drives are listed and then selected, D first, so a start with room everywhere
        // records on D.
        DiskArray all;
        disks.EnumDisks(all);
        disks.SelectDisk(L"D:\\");
        disks.SelectDisk(L"E:\\");
    }
    // The control goes first so its threads are gone before the global prompt is cleared and
    // m_bRecording reset.
    ~RecordControlTest() override {
        control.reset();
        platform::setPrompt(nullptr);
        theApp.m_bRecording = 0;
    }

    void setFree(const std::wstring& root, std::uint64_t bytes) {
        std::lock_guard lock(freeMutex);
        free[root] = bytes;
    }

    // A control over the disk manager given, whose events the test collects.
    std::unique_ptr<CRecordControl> controlOver(CDiskManager& diskManager) {
        // Only the code of each event is kept; the writer runs on worker threads, hence the lock.
        const EventWriter record = [this](const LogEventType& event) {
            std::lock_guard lock(eventMutex);
            events.push_back(event.code);
        };
        return std::make_unique<CRecordControl>(window, fleet, &diskManager, record);
    }
    // A control over the disk manager given, with its disk check started and the button pressed.
    std::unique_ptr<CRecordControl> recordingOver(CDiskManager& diskManager) {
        // The check thread is started before the press so disk checks already run once recording
        // begins.
        auto started = controlOver(diskManager);
        started->StartCheckThread();
        press(*started);
        return started;
    }
    // Assigning replaces and destroys any earlier control, which tests looping over cases rely on.
    CRecordControl& makeControl() {
        control = controlOver(disks);
        return *control;
    }

    std::vector<int> eventsNow() {
        std::lock_guard lock(eventMutex);
        return events;
    }
    int countEvent(int code) {
        int n = 0;
        for (int e : eventsNow()) n += e == code;
        return n;
    }
    // Returns "?" when the key is absent, so a missing flag is never mistaken for "0".
    std::wstring flag() {
        return platform::iniReadString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey,
                                       L"?");
    }
    // Presses the button and waits for the worker to finish.
    void press(CRecordControl& c) {
        // The count is read before clicking; OnBnClickedStart returns false when no worker is
        // launched, which fails the test here instead of waiting in vain.
        const int done = window.workersDone;
        ASSERT_TRUE(c.OnBnClickedStart());
        ASSERT_TRUE(eventually([&] { return window.workersDone > done; }));
    }
    // Recordings live under RecordFiles in the drive's folder, one day folder per day with a
    // channel folder below it.
    std::filesystem::path tree(char d) const { return suite.drive(d) / "RecordFiles"; }
    void addFile(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "recording";
    }

    testsupport::TempSuite suite;
    std::shared_ptr<platform::ScriptedPrompt> prompt;
    std::mutex freeMutex;
    std::map<std::wstring, std::uint64_t> free;
    // Drives not named here are large.
    std::map<std::wstring, std::uint64_t> capacity;
    // What deleting the recordings of a drive could free; plenty for drives not named here.
    std::map<std::wstring, std::uint64_t> recordings;
    CDiskManager disks;
    FakeWindow window;
    FakeFleet fleet;
    std::mutex eventMutex;
    std::vector<int> events;
    std::unique_ptr<CRecordControl> control;
};

// Each case must be refused before any worker runs: no devices gives the add-equipment prompt, and
// no selected disk gives the configure-disk prompt. The second case keeps one device and unselects
// both drives.
TEST_F(RecordControlTest, start_needs_a_device_and_a_recording_disk) {
    struct Case {
        int devices;
        bool disk;
        std::wstring text;
    };
    const std::vector<Case> cases = {{0, true, L"Please add equipment"},
                                     {1, false, L"Please configure the recording disk!"}};
    for (const Case& c : cases) {
        fleet.devices = c.devices;
        if (!c.disk) {
            disks.UnselectDisk(L"D:\\");
            disks.UnselectDisk(L"E:\\");
        }
        auto& control = makeControl();
        EXPECT_FALSE(control.OnBnClickedStart());
        ASSERT_FALSE(prompt->texts().empty());
        EXPECT_EQ(prompt->texts().back(), c.text);
        EXPECT_FALSE(control.IsWorkerRunning());
        EXPECT_EQ(fleet.starts, 0);
    }
}

TEST_F(RecordControlTest, start_and_stop_write_the_flag_states_and_events_in_order) {
    // Another section and another key of the flag's section are written first, to check that the
    // control rewrites only its own key.
    platform::iniWriteString(theApp.m_strFlagIniPath, L"Other", L"keep", L"yes");
    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, L"note", L"kept");
    StartProtect();  // no watchdog program here: the flag is still written
    EXPECT_EQ(flag(), L"0");
    std::wstring flagAtStart, flagAtStop;
    fleet.onStart = [&] { flagAtStart = flag(); };
    fleet.onStop = [&] { flagAtStop = flag(); };
    // The flag is set to 7 so the value seen at fleet start shows whether start had written it
    // yet.
    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"7");

    auto& control = makeControl();
    press(control);
    EXPECT_EQ(theApp.m_bRecording, 1);
    EXPECT_EQ(flagAtStart, L"7") << "the flag says 1 only after the settle";
    EXPECT_EQ(flag(), L"1");
    EXPECT_EQ(theApp.GetCurDisk(), L"D:\\");
    EXPECT_EQ(window.statesNow(), std::vector<RecordState>{RECORD_RUNNING});
    // The start button is disabled while the worker runs and enabled again when it ends.
    EXPECT_EQ(window.enables, (std::vector<bool>{false, true}));
    EXPECT_EQ(eventsNow(), std::vector<int>{kOpenVideoOk});
    EXPECT_TRUE(control.IsDiskCheckEnabled());

    press(control);
    EXPECT_EQ(theApp.m_bRecording, 0);
    EXPECT_EQ(flagAtStop, L"0") << "the flag says 0 before the devices stop";
    EXPECT_EQ(flag(), L"0");
    EXPECT_EQ(fleet.stops, 1);
    // Stopping sets the shared stop event.
    EXPECT_TRUE(theApp.m_hStopEvent.isSet());
    EXPECT_EQ(window.statesNow(),
              (std::vector<RecordState>{RECORD_RUNNING, RECORD_STOPPING, RECORD_IDLE}));
    EXPECT_EQ(eventsNow(), (std::vector<int>{kOpenVideoOk, kCloseVideo}));
    EXPECT_EQ(platform::iniReadString(theApp.m_strFlagIniPath, L"Other", L"keep"), L"yes");
    EXPECT_EQ(platform::iniReadString(theApp.m_strFlagIniPath, kFlagFileSection, L"note"), L"kept");
}

// Index 2 gives a 20 minute period; a timer tick with another id is ignored, so only one sync is
// asked for.
TEST_F(RecordControlTest, start_sets_and_stop_kills_the_calibration_timer) {
    theApp.m_VideoConfig.nTimeCalibration = 2;
    auto& control = makeControl();
    press(control);
    EXPECT_EQ(window.timerNow(), platform::scaled(20min));
    control.OnTimer(TIMER_TIME_CALIBRATION);
    control.OnTimer(TIMER_TIME_CALIBRATION + 1);
    EXPECT_EQ(fleet.syncs, 1);
    press(control);
    EXPECT_FALSE(window.timerNow().has_value());
    EXPECT_FALSE(control.IsCalibrationTimerRunning());
}

// Indexes 0, 1 and 2 give 5, 10 and 20 minutes; an index out of range in either direction falls
// back to 5 minutes.
TEST(CalibrationPeriod, maps_the_index_to_minutes) {
    const std::vector<std::pair<int, std::chrono::minutes>> cases = {
        {0, 5min}, {1, 10min}, {2, 20min}, {3, 5min}, {-1, 5min}};
    for (const auto& [index, period] : cases) EXPECT_EQ(CalibrationPeriod(index), period) << index;
}

// D reports kLow at start, so the start skips it and records on E, the next selected drive with
// room.
TEST_F(RecordControlTest, start_takes_the_first_disk_with_room) {
    setFree(L"D:\\", kLow);
    auto& control = makeControl();
    press(control);
    EXPECT_EQ(theApp.GetCurDisk(), L"E:\\");
    // The narrow copy of the current disk follows the wide one.
    EXPECT_EQ(theApp.GetCurDiskA(), "E:\\");
}

// Once recording on D, the check thread sees D go low, asks the fleet for a restart, moves the
// current disk to E, logs the switch and keeps recording.
TEST_F(RecordControlTest, a_low_current_disk_moves_recording_to_the_next) {
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);
    ASSERT_EQ(theApp.GetCurDisk(), L"D:\\");
    setFree(L"D:\\", kLow);
    ASSERT_TRUE(eventually([&] { return fleet.restarts > 0; }));
    EXPECT_EQ(theApp.GetCurDisk(), L"E:\\");
    EXPECT_NE(suite.logText().find("the disk[D:\\]->[E:\\]"), std::string::npos);
    EXPECT_EQ(theApp.m_bRecording, 1);
}

// With overwrite off and both drives low while recording, the check stops recording once: one
// fleet stop, one close event, flag back to 0 and the not-enough prompt.
TEST_F(RecordControlTest, every_disk_low_without_overwrite_stops_recording_with_text_19) {
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);
    setFree(L"D:\\", kLow);
    setFree(L"E:\\", kLow);
    ASSERT_TRUE(eventually([&] { return theApp.m_bRecording == 0 && !prompt->texts().empty(); }));
    EXPECT_EQ(prompt->texts().back(), L"Disk space is not enough!");
    EXPECT_EQ(fleet.stops, 1);
    EXPECT_EQ(countEvent(kCloseVideo), 1);
    EXPECT_EQ(flag(), L"0");
    EXPECT_NE(suite.logText().find("All the disk is full,stop record"), std::string::npos);
}

// Found at start, all drives low and no overwrite fail before the fleet starts: the window goes
// RUNNING then IDLE and only the not-enough event is written.
TEST_F(RecordControlTest, start_with_every_disk_low_and_no_overwrite_fails_at_once) {
    setFree(L"D:\\", kLow);
    setFree(L"E:\\", kLow);
    auto& control = makeControl();
    press(control);
    EXPECT_EQ(theApp.m_bRecording, 0);
    EXPECT_EQ(fleet.starts, 0);
    EXPECT_EQ(eventsNow(), std::vector<int>{kDiskNotEnough});
    EXPECT_EQ(window.statesNow(), (std::vector<RecordState>{RECORD_RUNNING, RECORD_IDLE}));
    EXPECT_EQ(prompt->texts().back(), L"Disk space is not enough!");
}

// With overwrite on, the start keeps asking for deletion, but the map's free space never grows, so
// it gives up after six tries as the log shows. The second press checks that the first start left
// no deletion thread behind.
TEST_F(RecordControlTest, start_with_every_disk_low_and_overwrite_gives_up_after_six_tries) {
    theApp.m_bOverwrite = 1;
    setFree(L"D:\\", kLow);
    setFree(L"E:\\", kLow);
    auto& control = makeControl();
    press(control);
    EXPECT_EQ(theApp.m_bRecording, 0);
    EXPECT_EQ(fleet.starts, 0);
    EXPECT_NE(suite.logText().find("CheckDisk Times:6, exit check Disk"), std::string::npos);
    EXPECT_EQ(prompt->texts().back(), L"Disk space is not enough!");
    EXPECT_GE(countEvent(kDiskNotEnough), 1);
    EXPECT_EQ(window.statesNow().back(), RECORD_IDLE);
    // The deletion thread of the failed start has ended: a second start runs only its own.
    press(control);
    EXPECT_EQ(theApp.m_bRecording, 0);
}

// With overwrite on and both drives low while recording, the check deletes the oldest day folder
// on each drive and keeps the next day's files.
TEST_F(RecordControlTest, every_disk_low_with_overwrite_deletes_the_oldest_day_on_every_drive) {
    theApp.m_bOverwrite = 1;
    addFile(tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi");
    addFile(tree('D') / "20150130/IP_10.0.0.1-CH_01/080000.avi");
    addFile(tree('E') / "20150130/IP_10.0.0.2-CH_00/090000.avi");
    addFile(tree('D') / "20150131/IP_10.0.0.1-CH_00/080000.avi");
    addFile(tree('E') / "20150131/IP_10.0.0.2-CH_00/080000.avi");
    // Low while its oldest day is there, as a real drive would be: a check that comes around
    // again once that day is gone finds room and deletes nothing more.
    // Shared, as the check thread outlives this body until the fixture stops it.
    const auto low = std::make_shared<std::atomic<bool>>(false);
    disks.SetFreeSpaceSource([this, low](const std::wstring& root) -> std::optional<std::uint64_t> {
        // Every root other than D is taken as E, the only other drive.
        const char drive = root == L"D:\\" ? 'D' : 'E';
        const bool oldestThere = std::filesystem::exists(tree(drive) / "20150130");
        return *low && oldestThere ? kLow : kLots;
    });
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);
    *low = true;
    ASSERT_TRUE(eventually([&] { return countEvent(kDiskFullOverwrite) >= 1; }));
    ASSERT_TRUE(eventually([&] {
        return !std::filesystem::exists(tree('D') / "20150130") &&
               !std::filesystem::exists(tree('E') / "20150130");
    }));
    EXPECT_TRUE(std::filesystem::exists(tree('D') / "20150131/IP_10.0.0.1-CH_00/080000.avi"));
    EXPECT_TRUE(std::filesystem::exists(tree('E') / "20150131/IP_10.0.0.2-CH_00/080000.avi"));
    EXPECT_EQ(theApp.m_bRecording, 1);
    EXPECT_NE(suite.logText().find("Delete Directory: D:\\RecordFiles\\20150130"),
              std::string::npos);
}

// Both drives have a capacity below the minimum free space, so no deletion could ever give them
// room: they are left out, the start fails at once without asking for deletion, and their
// recordings stay.
TEST_F(RecordControlTest, drives_below_the_minimum_never_lose_a_day_and_a_start_fails_at_once) {
    theApp.m_bOverwrite = 1;
    for (const wchar_t* root : {L"D:\\", L"E:\\"}) {
        capacity[root] = kSmallDrive;
        // Half of a drive that is already too small.
        setFree(root, kSmallDrive / 2);
    }
    const auto dayD = tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi";
    const auto dayE = tree('E') / "20150130/IP_10.0.0.2-CH_00/080000.avi";
    addFile(dayD);
    addFile(dayE);
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);

    EXPECT_EQ(theApp.m_bRecording, 0);
    EXPECT_EQ(fleet.starts, 0);
    EXPECT_EQ(eventsNow(), std::vector<int>{kDiskNotEnough});
    EXPECT_EQ(window.statusesNow(), std::vector<int>{kTextDiskNotEnough});
    EXPECT_EQ(prompt->texts().back(), L"Disk space is not enough!");
    const std::string log = suite.logText();
    EXPECT_NE(log.find("the disk[D:\\] is no larger than the minimum"), std::string::npos);
    EXPECT_NE(log.find("the disk[E:\\] is no larger than the minimum"), std::string::npos);
    // No CheckDisk Times line means the deletion loop never ran.
    EXPECT_EQ(log.find("CheckDisk Times"), std::string::npos) << "no deletion was asked for";
    EXPECT_EQ(log.find("delete the old record file"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dayD));
    EXPECT_TRUE(std::filesystem::exists(dayE));
}

// Only D is too small: it is left out with one not-enough event and status, and recording starts
// on E. When E later goes low, only E loses its oldest day.
TEST_F(RecordControlTest, a_drive_below_the_minimum_is_left_out_and_only_full_drives_lose_a_day) {
    theApp.m_bOverwrite = 1;
    capacity[L"D:\\"] = kSmallDrive;
    setFree(L"D:\\", kSmallDrive / 2);
    const auto dayD = tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi";
    addFile(dayD);
    for (const char* day : {"20150130", "20150131", "20150201", "20150202"}) {
        // E holds four days so a deletion has more to take than the one the test expects.
        addFile(tree('E') / day / "IP_10.0.0.2-CH_00/080000.avi");
    }
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);

    EXPECT_EQ(theApp.m_bRecording, 1);
    EXPECT_EQ(theApp.GetCurDisk(), L"E:\\");
    EXPECT_EQ(eventsNow(), (std::vector<int>{kDiskNotEnough, kOpenVideoOk}));
    EXPECT_EQ(window.statusesNow(), std::vector<int>{kTextDiskNotEnough});
    EXPECT_NE(suite.logText().find(
                  "the disk[D:\\] is no larger than the minimum free space (1024 MB), left out"),
              std::string::npos);

    // E merely full: its oldest day goes as always; D's never does.
    setFree(L"E:\\", kLow);
    ASSERT_TRUE(eventually([&] { return countEvent(kDiskFullOverwrite) >= 1; }));
    // Room is given back as soon as one deletion happened, so the check deletes nothing more and
    // the not-enough count stays at one.
    setFree(L"E:\\", kLots);
    EXPECT_FALSE(std::filesystem::exists(tree('E') / "20150130"));
    EXPECT_TRUE(std::filesystem::exists(dayD));
    EXPECT_EQ(theApp.GetCurDisk(), L"E:\\");
    EXPECT_EQ(countEvent(kDiskNotEnough), 1) << "said once";
}

// Drive D as a real file system of a set size: a tmpfs mounted over the drive's folder, in a mount
// namespace of this test process only (every test runs in a process of its own).
class TmpfsDrive {
public:
    // One mebibyte, the unit of mount sizes and of fill.
    static constexpr std::uint64_t kMiB = 1ULL << 20;

    // Why this process may not mount; none when it may (its mounts are then its own).
    static std::optional<std::string> cannotMount() {
        // A mount namespace of its own keeps this process's mounts from the rest of the system;
        // without the needed rights unshare fails and the test is skipped with the reason.
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        }
        // Marks every mount private recursively, so mounts made here do not propagate out of the
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        }
        return std::nullopt;
    }
    // Mounts a tmpfs of that size at the folder and marks it as a drive. The folder's own marker
    // goes, so the drive is away when the tmpfs is unmounted.
    static bool mountAt(const std::filesystem::path& folder, std::uint64_t mib) {
        // The marker is removed from the folder beneath and written again on the tmpfs, so
        // unmounting takes the drive away with it.
        std::filesystem::remove(folder / platform::kDriveMarker);
        // The size option in megabytes, for example size=1030m.
        const std::string options = "size=" + std::to_string(mib) + "m";
        if (::mount("velmo-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        std::ofstream(folder / platform::kDriveMarker);
        return true;
    }
    // Writes mib blocks of one MiB each, so fill(file, 8) writes 8 MiB.
    static void fill(const std::filesystem::path& file, std::uint64_t mib) {
        std::ofstream out(file, std::ios::binary);
        const std::string block(kMiB, 'x');
        for (std::uint64_t i = 0; i < mib; ++i) out << block;
    }
};

// The drive's own figures, as the server reads them outside tests.
void useRealDriveFigures(CDiskManager& disks) {
    // Adapts a function of a native path to the disk manager's wide drive root; a root with no
    // native path gives no figure, as for an absent drive.
    auto query = [](std::optional<std::uint64_t> (*fn)(const std::string&)) {
        return [fn](const std::wstring& root) -> std::optional<std::uint64_t> {
            const auto native = platform::toNativePath(root);
            if (!native) return std::nullopt;
            return fn(*native);
        };
    };
    disks.SetFreeSpaceSource(query(platform::freeBytes));
    disks.SetCapacitySource(query(platform::capacityBytes));
}

// A 1030 MiB tmpfs holding two 1 MiB recordings; another file of 8 MiB leaves 1020 MiB free.
// Deleting both days would reach at most 1022 MiB, still under the 1024 minimum, so the check
// stops recording and deletes nothing, saying so once in an event and a status.
TEST_F(RecordControlTest, a_drive_kept_full_by_other_data_keeps_its_recordings) {
    if (const auto why = TmpfsDrive::cannotMount()) GTEST_SKIP() << *why;
    // 1030 MiB: more than the minimum of 1024 MB, so not a small drive.
    ASSERT_TRUE(TmpfsDrive::mountAt(suite.drive('D'), 1030));
    CDiskManager real;
    useRealDriveFigures(real);
    DiskArray all;
    real.EnumDisks(all);
    real.SelectDisk(L"D:\\");
    theApp.m_bOverwrite = 1;
    const auto oldDay = tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi";
    const auto today = tree('D') / "20150131/IP_10.0.0.1-CH_00/080000.avi";
    for (const auto& file : {oldDay, today}) {
        std::filesystem::create_directories(file.parent_path());
        TmpfsDrive::fill(file, 1);
    }
    // Declared after the disk manager: it goes first, its check thread with it.
    const std::unique_ptr<CRecordControl> control = recordingOver(real);
    ASSERT_EQ(theApp.m_bRecording, 1);

    // Another program's file leaves 1020 MiB free: 4 MiB short, and the recordings hold 2.
    TmpfsDrive::fill(suite.drive('D') / "other.bin", 8);
    ASSERT_TRUE(eventually([&] { return theApp.m_bRecording == 0; }));
    // The control's threads are stopped before the tmpfs is detached.
    control->Shutdown();

    EXPECT_TRUE(std::filesystem::exists(oldDay));
    EXPECT_TRUE(std::filesystem::exists(today));
    EXPECT_EQ(countEvent(kDiskNotEnough), 1);
    EXPECT_EQ(countEvent(kDiskFullOverwrite), 0);
    const auto statuses = window.statusesNow();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kTextDiskNotEnough), 1);
    const std::string log = suite.logText();
    EXPECT_NE(log.find("the disk[D:\\] is kept below the minimum free space (1024 MB) by other "
                       "data"),
              std::string::npos);
    EXPECT_EQ(log.find("delete the old record file"), std::string::npos);
    ::umount2(suite.drive('D').c_str(), MNT_DETACH);
}

// Unmounting the drive while recording must be reported once as gone, never as full, with no
// deletion and recording left on while the check keeps polling. Mounting it again is reported as
// back.
TEST_F(RecordControlTest, a_drive_that_goes_away_is_reported_once_as_gone_and_never_as_full) {
    if (const auto why = TmpfsDrive::cannotMount()) GTEST_SKIP() << *why;
    ASSERT_TRUE(TmpfsDrive::mountAt(suite.drive('D'), 1100));
    CDiskManager real;
    useRealDriveFigures(real);
    // Counts the disk check's passes: each asks for the free space.
    std::atomic<int> queries{0};
    // Same figure as the real source, but each call is counted, since every pass of the check asks
    // for it.
    real.SetFreeSpaceSource([&queries](const std::wstring& root) -> std::optional<std::uint64_t> {
        ++queries;
        const auto native = platform::toNativePath(root);
        if (!native) return std::nullopt;
        return platform::freeBytes(*native);
    });
    DiskArray all;
    real.EnumDisks(all);
    real.SelectDisk(L"D:\\");
    theApp.m_bOverwrite = 1;
    const auto recording = tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi";
    std::filesystem::create_directories(recording.parent_path());
    TmpfsDrive::fill(recording, 1);
    // Declared after the disk manager: it goes first, its check thread with it.
    const std::unique_ptr<CRecordControl> control = recordingOver(real);
    ASSERT_EQ(theApp.m_bRecording, 1);

    ASSERT_EQ(::umount2(suite.drive('D').c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(eventually([&] { return suite.logText().find("is gone") != std::string::npos; }));
    const int seen = queries;
    // Twenty more passes give repeated checks the chance to log the drive again, which the counts
    // below must not show.
    ASSERT_TRUE(eventually([&] { return queries >= seen + 20; })) << "more passes of the check";

    // Counts every occurrence, stepping one character past each match.
    const auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    std::string log = suite.logText();
    EXPECT_EQ(count(log, "the disk[D:\\] is gone"), 1);
    EXPECT_LE(count(log, "GetDiskFreeSpace failed"), 1);
    EXPECT_EQ(countEvent(kDiskNotEnough), 1);
    EXPECT_EQ(log.find("delete the old record file"), std::string::npos);
    EXPECT_EQ(log.find("is full"), std::string::npos);
    EXPECT_EQ(theApp.m_bRecording, 1) << "recording waits for the drive";

    // Mounted again: said once, and recording goes on there.
    ASSERT_TRUE(TmpfsDrive::mountAt(suite.drive('D'), 1100));
    ASSERT_TRUE(eventually([&] { return suite.logText().find("is back") != std::string::npos; }));
    control->Shutdown();
    ::umount2(suite.drive('D').c_str(), MNT_DETACH);
}

// Deletion of the oldest day keeps a file under an exclusive lock and removes its unlocked
// sibling; a channel folder that is a link to outside is not followed, and a day-named link is
// neither a day folder nor removed. The day's removal is logged as failed because the locked file
// stays.
TEST_F(RecordControlTest, deletion_keeps_a_locked_file_and_never_follows_a_link) {
    theApp.m_bOverwrite = 1;
    auto& control = makeControl();
    const auto locked = tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi";
    addFile(locked);
    addFile(tree('D') / "20150130/IP_10.0.0.1-CH_00/070000.avi");
    const auto outside = suite.root() / "outside/keep.avi";
    addFile(outside);
    std::filesystem::create_directory_symlink(suite.root() / "outside",
                                              tree('D') / "20150130/IP_10.0.0.1-CH_01");
    std::filesystem::create_directory_symlink(suite.root() / "outside", tree('D') / "20140101");
    const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    DiskArray selected;
    // Hands the selected drives to the control so deletion can run without starting recording.
    control.SetRecordDisks(selected, disks.GetSelectedDisks(selected));
    EXPECT_TRUE(control.DeleteOldestDayNow());
    ::close(fd);

    EXPECT_TRUE(std::filesystem::exists(locked));
    EXPECT_FALSE(std::filesystem::exists(tree('D') / "20150130/IP_10.0.0.1-CH_00/070000.avi"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(tree('D') / "20140101"));
    EXPECT_EQ(control.DayFolders().count(L"20140101"), 0u) << "a link is no day folder";
    EXPECT_NE(suite.logText().find("Delete Directory: D:\\RecordFiles\\20150130\t| failed"),
              std::string::npos);
}

// Deletion here runs directly, without overwrite or a check thread. D's oldest folder holds no
// files, so it is removed and deletion goes on to E's next day, which has a file, and stops after
// it; D's later day and a folder whose name is no day stay.
TEST_F(RecordControlTest, deletion_skips_older_folders_without_files_and_stops_after_a_day) {
    auto& control = makeControl();
    std::filesystem::create_directories(tree('D') / "20150129/IP_10.0.0.1-CH_00");
    addFile(tree('E') / "20150130/IP_10.0.0.2-CH_00/080000.avi");
    addFile(tree('D') / "20150131/IP_10.0.0.1-CH_00/080000.avi");
    addFile(tree('D') / "abc/x.avi");
    DiskArray selected;
    control.SetRecordDisks(selected, disks.GetSelectedDisks(selected));
    EXPECT_TRUE(control.DeleteOldestDayNow());
    EXPECT_FALSE(std::filesystem::exists(tree('D') / "20150129"));
    EXPECT_FALSE(std::filesystem::exists(tree('E') / "20150130"));
    EXPECT_TRUE(std::filesystem::exists(tree('D') / "20150131/IP_10.0.0.1-CH_00/080000.avi"));
    EXPECT_TRUE(std::filesystem::exists(tree('D') / "abc/x.avi"));
    EXPECT_EQ(control.DayFolders().size(), 4u);
}

// A locked file is the only recording and both drives are low, so deletion frees nothing; the
// check logs each attempt and tries again, writing the not-enough event once and never the
// overwrite event.
TEST_F(RecordControlTest, a_deletion_that_frees_nothing_says_so_and_the_check_tries_again) {
    theApp.m_bOverwrite = 1;
    const auto locked = tree('D') / "20150130/IP_10.0.0.1-CH_00/080000.avi";
    addFile(locked);
    const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);
    setFree(L"D:\\", kLow);
    setFree(L"E:\\", kLow);
    // Counts the log lines of deletion attempts.
    const auto attempts = [&] {
        const std::string log = suite.logText();
        int n = 0;
        for (auto pos = log.find("delete the old record file"); pos != std::string::npos;
             pos = log.find("delete the old record file", pos + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return attempts() >= 2; }));
    // Looked at while the lock holds: once it is gone the check may delete the file at once.
    EXPECT_EQ(countEvent(kDiskNotEnough), 1) << "written once per run of failures";
    EXPECT_EQ(countEvent(kDiskFullOverwrite), 0);
    const auto statuses = window.statusesNow();
    EXPECT_FALSE(statuses.empty());
    if (!statuses.empty()) EXPECT_EQ(statuses.front(), kTextDiskNotEnough);
    EXPECT_TRUE(std::filesystem::exists(locked));
    ::close(fd);
}

// The fleet's start blocks the worker until released, so the second press arrives while the worker
// runs and must be refused without a second fleet start.
TEST_F(RecordControlTest, a_press_while_the_worker_runs_is_ignored) {
    std::atomic<bool> release{false};
    fleet.onStart = [&] {
        while (!release) std::this_thread::sleep_for(1ms);
    };
    auto& control = makeControl();
    ASSERT_TRUE(control.OnBnClickedStart());
    ASSERT_TRUE(eventually([&] { return fleet.starts == 1; }));
    EXPECT_FALSE(control.OnBnClickedStart());
    release = true;
    ASSERT_TRUE(eventually([&] { return window.workersDone == 1; }));
    EXPECT_EQ(fleet.starts, 1);
}

// Shutting down while recording stops the devices once, sets the flag to 0 and ends the check
// thread, as its log line shows.
TEST_F(RecordControlTest, shutdown_while_recording_stops_every_device_and_joins_its_threads) {
    theApp.m_bOverwrite = 1;
    auto& control = makeControl();
    control.StartCheckThread();
    press(control);
    ASSERT_EQ(theApp.m_bRecording, 1);
    control.Shutdown();
    EXPECT_EQ(theApp.m_bRecording, 0);
    EXPECT_EQ(fleet.stops, 1);
    EXPECT_EQ(flag(), L"0");
    EXPECT_NE(suite.logText().find("exit CheckThread"), std::string::npos);
}

// Only a Protect program in the server's own folder counts as its watchdog: a copy running from
// another folder does not. StartProtect writes the flag as 0 and starts the own copy; both are
// ended with SIGTERM afterwards.
TEST_F(RecordControlTest, the_watchdog_of_its_own_folder_is_found_and_started_hidden) {
    const auto protect = suite.programPath("Protect");
    std::filesystem::copy_file(PROTECT_STUB, protect);
    theApp.m_strProtectPath = suite.programDir() + L"Protect.exe";
    // The same program in another folder watches another server.
    const auto other = suite.root() / "other" / "Protect";
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(PROTECT_STUB, other);
    // The copy in the other folder runs first, so the check below sees a Protect process that is
    // not this server's.
    ASSERT_TRUE(platform::startProcess(other.string(), {}, ""));
    ASSERT_TRUE(eventually([&] { return !platform::findProgramProcesses(other).empty(); }));
    EXPECT_FALSE(IsProtectRunning());

    platform::iniWriteString(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, L"1");
    StartProtect();
    EXPECT_EQ(flag(), L"0");
    ASSERT_TRUE(eventually([] { return IsProtectRunning(); }));
    for (const auto& program : {protect, other}) {
        for (pid_t pid : platform::findProgramProcesses(program)) ::kill(pid, SIGTERM);
    }
    EXPECT_TRUE(eventually([] { return !IsProtectRunning(); }));
}

TEST_F(RecordControlTest, an_automatic_start_records_once_a_missing_drive_is_usable) {
    struct Case {
        const char* name;
        bool automatic;
        bool overwrite;
    };
    // A missing drive is not full: with overwriting on, the start neither deletes nor waits for
    // six tries; a start the operator pressed does not come back by itself.
    const Case cases[] = {
        {"automatic", true, false},
        {"automatic, overwriting", true, true},
        {"pressed", false, false},
    };
    // For each case both drives are made absent by erasing their free-space entries; an automatic
    // start then waits for a drive, a pressed one does not, and the published state is idle with a
    // reason.
    for (const Case& c : cases) {
        {
            std::lock_guard lock(freeMutex);
            free.erase(L"D:\\");
            free.erase(L"E:\\");
        }
        theApp.m_bOverwrite = c.overwrite ? 1 : 0;
        // Reset so the later count of one belongs to this case.
        fleet.starts = 0;
        const int done = window.workersDone;
        auto& control = makeControl();
        control.StartCheckThread();
        ASSERT_TRUE(control.OnBnClickedStart(c.automatic)) << c.name;
        ASSERT_TRUE(eventually([&] { return window.workersDone > done; })) << c.name;
        EXPECT_EQ(theApp.m_bRecording, 0) << c.name;
        EXPECT_EQ(control.IsWaitingForDisk(), c.automatic) << c.name;
        const tessly::PublishedState state = tessly::StatePublisher::Instance().Snapshot();
        EXPECT_EQ(state.phase, tessly::ServerPhase::idle) << c.name;
        EXPECT_NE(state.why.find("are not there"), std::string::npos) << state.why;

        // The folder is moved back: an automatic start records there within the check's poll.
        setFree(L"E:\\", kLots);
        if (c.automatic) {
            ASSERT_TRUE(eventually([&] { return theApp.m_bRecording == 1 && fleet.starts == 1; }))
                << c.name;
            EXPECT_EQ(theApp.GetCurDisk(), L"E:\\");
            EXPECT_FALSE(control.IsWaitingForDisk());
            EXPECT_EQ(tessly::StatePublisher::Instance().Phase(), tessly::ServerPhase::recording);
        } else {
            EXPECT_EQ(theApp.m_bRecording, 0) << c.name;
        }
        EXPECT_EQ(countEvent(kDiskFullOverwrite), 0) << c.name;
        control.Shutdown();
        setFree(L"D:\\", kLots);
        // Drops the control so the next case starts with a new one.
        this->control.reset();
    }
}

// A drive whose folder was moved away before the server read its disk file is not listed at
// all, so nothing was chosen: the automatic start still waits for it, says why in the state file,
// and records once the folder is back. The choice is kept when the file is saved meanwhile.
TEST_F(RecordControlTest, an_automatic_start_waits_for_a_chosen_drive_absent_at_the_start) {
    struct Case {
        const char* name;
        bool automatic;
    };
    const Case cases[] = {{"automatic", true}, {"pressed", false}};
    // The disk file's path is written in the server's form and turned into a native path to write
    // it directly.
    const std::wstring diskFile = suite.programDir() + L"LogFile\\diskCfg.ini";
    const auto native = platform::toNativePath(diskFile);
    ASSERT_TRUE(native);
    std::filesystem::create_directories(std::filesystem::path(*native).parent_path());
    const std::filesystem::path away = suite.root() / "moved-away";
    for (const Case& c : cases) {
        // Each case writes a disk list choosing D and then moves D's folder away, so the manager
        // cannot list D and nothing counts as selected, only as missing.
        ASSERT_TRUE(
            platform::writeFileAtomic(*native, CDiskObject::SerializeDiskList({{1, L"D:\\"}})));
        std::filesystem::rename(suite.drive('D'), away);
        CDiskManager manager;
        // Free space only while the drive map finds the drive there.
        manager.SetFreeSpaceSource([](const std::wstring& root) -> std::optional<std::uint64_t> {
            if (!platform::toNativePath(root)) return std::nullopt;
            return kLots;
        });
        manager.SetCapacitySource([](const std::wstring&) { return std::optional(kLots); });
        manager.SetRecordingsSource([](const std::wstring&) { return std::optional(kLots); });
        DiskArray all;
        manager.EnumDisks(all);
        manager.LoadDiskCfg(diskFile);
        DiskArray chosen;
        EXPECT_EQ(manager.GetSelectedDisks(chosen), 0) << c.name;
        ASSERT_EQ(manager.GetMissingDisks(chosen), 1) << c.name;
        EXPECT_EQ(chosen[0].szRoot, L"D:\\");

        const int done = window.workersDone;
        fleet.starts = 0;
        const auto prompts = prompt->texts().size();
        {
            const std::unique_ptr<CRecordControl> control = controlOver(manager);
            control->StartCheckThread();
            // A pressed start with no selected drive returns false with the configure-disk prompt;
            // an automatic one launches a worker that waits.
            EXPECT_EQ(control->OnBnClickedStart(c.automatic), c.automatic) << c.name;
            if (c.automatic) {
                ASSERT_TRUE(eventually([&] { return window.workersDone > done; })) << c.name;
                EXPECT_TRUE(control->IsWaitingForDisk()) << c.name;
                const tessly::PublishedState state = tessly::StatePublisher::Instance().Snapshot();
                EXPECT_EQ(state.phase, tessly::ServerPhase::idle) << c.name;
                EXPECT_NE(state.why.find("its recording drives (D:\\) are not there"),
                          std::string::npos)
                    << state.why;
                // Settings saved while the drive is away keep it chosen.
                ASSERT_TRUE(manager.SaveDiskCfg(diskFile));
                std::vector<__DiskInfo> saved;
                ASSERT_TRUE(CDiskObject::SerializeDiskList(*platform::readFile(*native), saved));
                const auto d = std::find_if(saved.begin(), saved.end(), [](const __DiskInfo& r) {
                    return r.szRoot == L"D:\\";
                });
                ASSERT_NE(d, saved.end());
                EXPECT_EQ(d->nFlag, 1);
            } else {
                // The operator's press says what it always said.
                ASSERT_GT(prompt->texts().size(), prompts);
                EXPECT_EQ(prompt->texts().back(),
                          CLanguage::GetInstance()->GetString(kTextConfigureDisk));
            }

            // Moving the folder back makes D usable, and the waiting automatic start records
            // there.
            std::filesystem::rename(away, suite.drive('D'));
            if (c.automatic) {
                // The flag goes up before the start worker has started the fleet.
                ASSERT_TRUE(eventually([&] {
                    return theApp.m_bRecording == 1 && fleet.starts > 0;
                })) << c.name;
                EXPECT_EQ(fleet.starts.load(), 1);
                EXPECT_EQ(theApp.GetCurDisk(), L"D:\\");
                EXPECT_NE(suite.logText().find("the chosen disk[D:\\] is there now"),
                          std::string::npos);
            }
            control->Shutdown();
        }
        // Shutdown leaves nothing recording before the next case.
        EXPECT_EQ(theApp.m_bRecording, 0);
    }
}

// The display went away: recording stops as a stop stops it (every device closes its files), but
// the flag keeps saying whether the server recorded, so that the watchdog's next server records.
TEST_F(RecordControlTest, a_stop_for_a_restart_closes_every_device_and_keeps_the_flag) {
    enum class Before { recording, stopped, waitingForDisk };
    struct Case {
        const char* name;
        Before before;
        bool resumes;
        const wchar_t* flag;
    };
    const Case cases[] = {
        {"recording", Before::recording, true, L"1"},
        {"stopped by the operator", Before::stopped, false, L"0"},
        {"waiting for a drive", Before::waitingForDisk, true, L"1"},
    };
    for (const Case& c : cases) {
        fleet.stops = 0;
        setFree(L"D:\\", kLots);
        setFree(L"E:\\", kLots);
        auto& control = makeControl();
        control.StartCheckThread();
        // Both drives are made absent so an automatic start ends up waiting for a drive instead of
        // recording.
        if (c.before == Before::waitingForDisk) {
            {
                std::lock_guard lock(freeMutex);
                free.erase(L"D:\\");
                free.erase(L"E:\\");
            }
            const int done = window.workersDone;
            ASSERT_TRUE(control.OnBnClickedStart(true));
            ASSERT_TRUE(eventually([&] { return window.workersDone > done; }));
            ASSERT_TRUE(control.IsWaitingForDisk());
        } else {
            press(control);
            ASSERT_EQ(theApp.m_bRecording, 1);
            ASSERT_EQ(flag(), L"1");
            if (c.before == Before::stopped) press(control);
        }
        const int stopsBefore = fleet.stops;
        // The argument is how long the stop may take.
        EXPECT_EQ(control.StopForRestart(30s), c.resumes) << c.name;
        EXPECT_EQ(theApp.m_bRecording, 0) << c.name;
        EXPECT_EQ(fleet.stops, stopsBefore + (c.before == Before::recording ? 1 : 0)) << c.name;
        EXPECT_EQ(flag(), c.flag) << c.name;
        // Nothing starts after it, also not when the drive comes back.
        setFree(L"D:\\", kLots);
        // After a stop for restart no worker launches, even with D usable again.
        EXPECT_FALSE(control.LaunchWorker()) << c.name;
        control.Shutdown();
        // Shutdown does not change the flag left by the stop for restart.
        EXPECT_EQ(flag(), c.flag) << c.name;
        this->control.reset();
    }
}

}  // namespace

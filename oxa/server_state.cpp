/*
 * Turns what the suite's files show into one-line reports on the server and on single cameras.
 * serverRunning looks at the instance lock, ReadPublishedState reads and checks the server's state
 * file, and whyIdle falls back on the disk file, the drives and the server database when the
 * server is idle. ReadServerState and CameraStateText sum up channel rows through verdictOf and
 * reasonsOf. JudgeCamera decides from one CameraView, and AwaitCameraState builds such views every
 * 200 ms until a verdict comes. AwaitCameraGone polls likewise until the camera's rows are gone,
 * then reports the server's state.
 */
#include "oxa/server_state.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include "common/text.h"
#include "oxa/failure.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/core/channel.h"
#include "server/core/disk_manager.h"
#include "server/flag_file.h"

namespace oxa {
namespace {

// Pause between looks in both wait loops, so a 5000 ms wait makes about 25 looks plus the last
// one.
constexpr std::chrono::milliseconds kStatePoll{200};
constexpr char kShowWindow[] = "scripts/run.sh --vnc shows its window";
constexpr char kStarting[] = "the server is starting";

std::filesystem::path stateFile(const SuiteFiles& suite) {
    return suite.root / "VELMO" / tessly::kStateFileName;
}
std::filesystem::path diskFile(const SuiteFiles& suite) {
    return suite.root / "VELMO/LogFile/diskCfg.ini";
}

// Running means only that the instance lock file is locked; no process is looked up, so a server
// between taking its lock and writing its state still counts as running.
bool serverRunning(const SuiteFiles& suite) {
    return platform::isFileLocked(suite.serverLock().string());
}

// readable stays false when the database cannot be opened or queried, so callers skip the device
// and recording checks rather than trust the zero defaults.
struct ServerSettings {
    bool readable = false;
    int devices = 0;
    bool autoRecord = false;
};

ServerSettings readSettings(const SuiteFiles& suite) {
    ServerSettings settings;
    // Any SQLite error leaves readable false even if devices was already counted, so a count read
    // before a failing VideoConfig query is ignored.
    try {
        CppSQLite3DB db;
        db.open(suite.serverDb().string().c_str(), false);
        settings.devices = db.execScalar("select count(*) from DeviceInfo;");
        CppSQLite3Query q = db.execQuery("select IsAutoRecord from VideoConfig;");
        // Only the first VideoConfig row is read, and a table with no row counts as automatic
        // recording off.
        settings.autoRecord = !q.eof() && q.getIntField("IsAutoRecord", 0) != 0;
        settings.readable = true;
    } catch (const CppSQLite3Exception&) {
    }
    return settings;
}

// Why a running server that does not record cannot record: first what the files tell at once
// (no disk chosen, the drives not there), then what the server said (serverWhy), then the rest.
IdleReason whyIdle(const SuiteFiles& suite, const std::string& serverWhy) {
    const std::string disks = diskFile(suite).string();
    const std::optional<std::string> bytes = platform::readFile(disks);
    std::vector<__DiskInfo> records;
    // A missing or unreadable disk file leaves records empty, which ends in "no recording disk is
    // chosen".
    if (bytes) CDiskObject::SerializeDiskList(*bytes, records);
    std::vector<std::wstring> chosen;
    for (const __DiskInfo& d : records) {
        // A disk counts as chosen only when its flag is nonzero and it names a root.
        if (d.nFlag != 0 && !d.szRoot.empty()) chosen.push_back(d.szRoot);
    }
    // This return and the next set atOnce: the files alone tell the cause, so JudgeCamera reports
    // it without waiting for the camera's rows.
    if (chosen.empty()) {
        return {"no recording disk is chosen (" + disks +
                    "): choose one under Config in its window (" + kShowWindow +
                    "), then press Start",
                true};
    }
    bool present = false;
    std::string names;
    for (const std::wstring& root : chosen) {
        // Each root is judged by its first character alone, and one present drive is enough: with
        // D and E chosen and only D there, this check passes.
        if (platform::driveFolder(root.front())) present = true;
        names += (names.empty() ? "" : ", ") + WideToUtf8(root);
    }
    if (!present) {
        return {"its recording drives (" + names + ") are not there: mount them, or map them in " +
                    (suite.root / "config/drives.ini").string() +
                    " to a mounted folder or one holding a .drive file",
                true};
    }
    // The server's own reason outranks the database checks below but not the file checks above.
    if (!serverWhy.empty()) return {serverWhy};
    const ServerSettings settings = readSettings(suite);
    // Both database checks are skipped when the database could not be read, which falls through to
    // the general message at the end.
    if (settings.readable && settings.devices == 0) {
        return {"it has no device: add one with OXA device add"};
    }
    if (settings.readable && !settings.autoRecord) {
        return {"automatic recording is off: press Start in its window (" +
                std::string(kShowWindow) + "), or switch automatic recording on there"};
    }
    return {"recording was stopped, or its start failed: press Start in its window (" +
            std::string(kShowWindow) + "); its messages are in " +
            (suite.root / "VELMO/tovek_log").string() + " and its watchdog's in " +
            (suite.root / "VELMO/LogFile/Protect.log").string()};
}

// Signal 0 only probes whether the process exists; EPERM means it exists under another user, so it
// still counts as alive. A pid of 0 or less is refused, since kill would then address process
// groups.
bool processAlive(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A device with several channels yields one row per channel, all with the same ip.
std::vector<tessly::PublishedChannel> rowsOf(const tessly::PublishedState& state,
                                             const std::string& ip) {
    std::vector<tessly::PublishedChannel> rows;
    for (const auto& c : state.channels) {
        if (c.ip == ip) rows.push_back(c);
    }
    return rows;
}

// The reasons of the rows that carry one of the notes, "channel N: " before each when they
// differ.
std::string reasonsOf(const std::vector<tessly::PublishedChannel>& rows,
                      std::initializer_list<tessly::ChannelNote> notes) {
    // The map groups channels by identical reason text and orders the output by that text;
    // channels are shown counting from 1. Example: channel 0 and 2 with "bad password", channel 1
    // with "no stream" gives "channels 1, 3: bad password; channel 2: no stream".
    std::map<std::string, std::vector<int>> byReason;
    for (const auto& r : rows) {
        if (std::find(notes.begin(), notes.end(), r.note) != notes.end() && !r.reason.empty())
            byReason[r.reason].push_back(r.channel + 1);
    }
    if (byReason.empty()) return {};
    // One reason shared by every matching row is returned without channel numbers.
    if (byReason.size() == 1) return byReason.begin()->first;
    std::string text;
    for (const auto& [reason, channels] : byReason) {
        std::string list;
        for (int n : channels) list += (list.empty() ? "" : ", ") + std::to_string(n);
        text += (text.empty() ? "" : "; ") +
                std::string(channels.size() == 1 ? "channel " : "channels ") + list + ": " + reason;
    }
    return text;
}

// pending: connecting, or waiting for the stream; retrying: a failure the server tries again
// and that may pass on its own; failed: a cause someone must act on.
enum class Verdict { recorded, byPlan, failed, retrying, pending };

// A failure on any row decides at once; otherwise all recording gives recorded, any retrying row
// gives retrying, any other non-recording row gives pending, and rows off only by plan give
// byPlan. Example: one row recording, one by plan gives byPlan. No rows gives pending.
Verdict verdictOf(const std::vector<tessly::PublishedChannel>& rows) {
    if (rows.empty()) return Verdict::pending;
    bool all = true, plan = false, retrying = false, pending = false;
    for (const auto& r : rows) {
        if (r.note == tessly::ChannelNote::failure) return Verdict::failed;
        if (r.state == CHANNEL_RECORDING) continue;
        all = false;
        if (r.note == tessly::ChannelNote::plan) {
            plan = true;
        } else if (r.note == tessly::ChannelNote::retrying) {
            retrying = true;
        } else {
            pending = true;
        }
    }
    if (all) return Verdict::recorded;
    if (retrying) return Verdict::retrying;
    return pending ? Verdict::pending : plan ? Verdict::byPlan : Verdict::recorded;
}

// Every channel of the server connects or waits for its first picture, and its device started
// moments ago: a start (or a restart) under way, not a server that records nothing.
bool allStarting(const tessly::PublishedState& state) {
    // Both now and each channel's since are steady milliseconds; the grace follows the time scale.
    // Unscaled, a channel connecting for 12 s keeps the start under way, one at 31 s ends it.
    const std::int64_t now = tessly::SteadyMilliseconds();
    const std::int64_t grace = platform::scaled(kCameraStartingGrace).count();
    for (const auto& c : state.channels) {
        const bool connecting =
            c.note == tessly::ChannelNote::none || c.note == tessly::ChannelNote::waiting;
        // Any channel recording or offline, or with a note other than none or waiting, means the
        // server is not simply starting.
        if (c.state == CHANNEL_RECORDING || c.state == CHANNEL_OFFLINE || !connecting ||
            now - c.since > grace) {
            return false;
        }
    }
    // A server with no channels is never starting by this test.
    return !state.channels.empty();
}

std::string channelCount(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " channel" : " channels");
}

}  // namespace

std::optional<tessly::PublishedState> ReadPublishedState(const SuiteFiles& suite,
                                                         std::string& problem, bool& stale) {
    // stale is set only for a missing file and for a dead writer, the two cases ReadServerState
    // reads as a start under way.
    stale = false;
    const std::string path = stateFile(suite).string();
    struct stat st {};
    // stat comes before reading so a directory or an oversized file is refused without reading it.
    if (::stat(path.c_str(), &st) != 0) {
        stale = true;
        problem = "it has not written " + path + " yet";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > tessly::kStateFileMaxBytes) {
        problem = "its state file " + path + " is not a small regular file";
        return std::nullopt;
    }
    const std::optional<std::string> text = platform::readFile(path);
    if (!text) {
        problem = "its state file " + path + " cannot be read";
        return std::nullopt;
    }
    std::string error;
    auto state = tessly::ParseState(*text, error);
    if (!state) {
        problem = "its state file " + path + " cannot be read: " + error;
        return std::nullopt;
    }
    // The pid is checked after parsing, because it comes from the file itself.
    if (!processAlive(state->pid)) {
        stale = true;
        problem = path + " was left by a server that has ended";
        return std::nullopt;
    }
    return state;
}

ServerStateReport ReadServerState(const SuiteFiles& suite) {
    // The lock is checked first, so a state file left behind by a stopped server is never read
    // here.
    if (!serverRunning(suite)) return {ServerState::notRunning, "the server is not running"};
    std::string problem;
    bool stale = false;
    const auto state = ReadPublishedState(suite, problem, stale);
    // Between taking its lock and writing its first state the server is starting; so is a server
    // the watchdog has just started again.
    if (stale || (state && state->phase == tessly::ServerPhase::starting)) {
        return {ServerState::starting, kStarting};
    }
    // A file that is present but unreadable or unparsable, from a live server, is reported as idle
    // with the problem, not as starting.
    if (!state) {
        return {ServerState::idle,
                "the server runs, but whether it records is not known: " + problem};
    }
    if (state->phase == tessly::ServerPhase::idle) {
        return {ServerState::idle,
                "the server runs but does not record: " + whyIdle(suite, state->why).text};
    }
    if (state->channels.empty()) {
        return {ServerState::idle, "the server runs, records nothing: it has no device"};
    }
    std::size_t recording = 0;
    for (const auto& c : state->channels) {
        if (c.state == CHANNEL_RECORDING) ++recording;
    }
    // Every channel recording wins before allStarting, so a fully recording server is never
    // reported as starting.
    if (recording == state->channels.size()) return {ServerState::records, "the server records"};
    if (allStarting(*state)) {
        return {ServerState::starting, std::string(kStarting) + ": its cameras are connecting"};
    }
    // Checked after allStarting, so zero recording channels within the grace read as starting,
    // later as idle.
    if (recording == 0) {
        return {ServerState::idle,
                "the server runs, records nothing: none of its cameras is recorded (OXA device "
                "list says why for each)"};
    }
    return {ServerState::records, "the server records " + std::to_string(recording) + " of " +
                                      channelCount(state->channels.size()) +
                                      " (OXA device list says why not the others)"};
}

std::string CameraStateText(const tessly::PublishedState& state, const std::string& ip) {
    const auto rows = rowsOf(state, ip);
    // A camera with no row is reported as not loaded before the phase is looked at.
    if (rows.empty()) return "not loaded by the server";
    if (state.phase == tessly::ServerPhase::starting) return kStarting;
    if (state.phase == tessly::ServerPhase::idle) return "not recorded: the server does not record";
    switch (verdictOf(rows)) {
        case Verdict::recorded:
            return "recording";
        case Verdict::byPlan:
            return kReasonOutsidePlan;
        case Verdict::failed:
            return reasonsOf(rows, {tessly::ChannelNote::failure});
        case Verdict::retrying:
            return "still trying: " + reasonsOf(rows, {tessly::ChannelNote::retrying});
        case Verdict::pending:
            break;
    }
    // Pending: the waiting reasons if any row carries one, otherwise "connecting".
    const std::string waiting = reasonsOf(rows, {tessly::ChannelNote::waiting});
    return waiting.empty() ? "connecting" : waiting;
}

// unknown, and any value outside the listed ones, maps to kExitFailed.
int CameraExitCode(CameraVerdict verdict) {
    switch (verdict) {
        case CameraVerdict::recorded:
            return kExitOk;
        case CameraVerdict::refused:
            return kExitNotRecorded;
        case CameraVerdict::stillTrying:
            return kExitStillTrying;
        case CameraVerdict::notDelivered:
            return kExitNotSent;
        case CameraVerdict::unknown:
            break;
    }
    return kExitFailed;
}

std::optional<CameraOutcome> JudgeCamera(const CameraView& view, const std::string& ip,
                                         std::int64_t sentAt, bool last) {
    using V = CameraVerdict;
    // A stopped server loads the camera at its next start, so this counts as recorded.
    if (!view.running) return CameraOutcome{V::recorded, "the server is not running"};
    // No state with an empty problem is a stale file, which AwaitCameraState clears to mean
    // starting; only a real read problem gives unknown.
    if (!view.state && !view.problem.empty()) {
        return CameraOutcome{V::unknown, "the server runs, but whether it records " + ip +
                                             " is not known: " + view.problem};
    }
    std::vector<tessly::PublishedChannel> rows;
    if (view.state) {
        for (auto& r : rowsOf(*view.state, ip)) {
            // Only rows from after the command count: with the command at 1500, a refusal row
            // whose since is 1000 is ignored.
            if (r.since >= sentAt) rows.push_back(std::move(r));
        }
    }
    const bool starting = !view.state || view.state->phase == tessly::ServerPhase::starting;
    if (starting) {
        // While starting, a verdict is given only once the wait is over.
        if (!last) return std::nullopt;
        return CameraOutcome{V::stillTrying,
                             std::string(kStarting) + "; " + ip + " is not recorded yet"};
    }
    // A command the server never saw (its port flooded, or taken by another program) leaves no
    // row of its own: every delivered add, reload or change of credentials loads, starts or
    // touches the device.
    const CameraOutcome notDelivered{
        V::notDelivered,
        "not delivered: the server shows no sign of the command for " + ip +
            " within the wait (OXA device list shows whether it has the camera by now); the "
            "change is saved, and the server loads it at its next start at the latest"};
    if (view.state->phase == tessly::ServerPhase::idle) {
        // A cause the files tell is said at once; the rest once the server has the camera.
        if (view.idle.atOnce || !rows.empty()) {
            return CameraOutcome{V::refused,
                                 "the server does not record " + ip +
                                     ": it runs but does not record: " + view.idle.text};
        }
        if (!last) return std::nullopt;
        return notDelivered;
    }
    const Verdict verdict = verdictOf(rows);
    switch (verdict) {
        case Verdict::recorded:
        case Verdict::byPlan:
            // "Records" is said once the start has settled and the flag tells the watchdog, so
            // a crash right after the command is still restarted for recording.
            if (!view.settled && !last) return std::nullopt;
            if (verdict == Verdict::recorded) {
                return CameraOutcome{V::recorded, "the server records " + ip + " (" +
                                                      channelCount(rows.size()) + ")"};
            }
            return CameraOutcome{V::recorded, "the server records " + ip + " by its plan: " +
                                                  reasonsOf(rows, {tessly::ChannelNote::plan}) +
                                                  " now"};
        case Verdict::failed:
            // A failure is reported at once, without waiting for the end.
            return CameraOutcome{V::refused, "the server does not record " + ip + ": " +
                                                 reasonsOf(rows, {tessly::ChannelNote::failure})};
        case Verdict::retrying:
        case Verdict::pending:
            break;
    }
    // What may still pass on its own is waited for to the end.
    if (!last) return std::nullopt;
    // At the end, no row after the command means no sign of delivery.
    if (rows.empty()) return notDelivered;
    if (verdict == Verdict::retrying) {
        return CameraOutcome{
            V::stillTrying,
            "the server is still trying " + ip + ", not recorded yet: " +
                reasonsOf(rows, {tessly::ChannelNote::retrying, tessly::ChannelNote::waiting})};
    }
    const std::string waiting = reasonsOf(rows, {tessly::ChannelNote::waiting});
    return CameraOutcome{V::stillTrying,
                         "the server is still waiting for " + ip +
                             ", not recorded yet: " + (waiting.empty() ? "connecting" : waiting)};
}

CameraOutcome AwaitCameraState(const SuiteFiles& suite, const std::string& ip, std::int64_t sentAt,
                               std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + platform::scaled(wait);
    for (;;) {
        // last is taken before the look, so the final look happens at or after the end;
        // JudgeCamera returns a verdict on every path when last is true, which ends the loop.
        const bool last = std::chrono::steady_clock::now() >= end;
        CameraView view;
        view.running = serverRunning(suite);
        if (view.running) {
            bool stale = false;
            view.state = ReadPublishedState(suite, view.problem, stale);
            // A stale file is seen as starting, not as a read problem, so JudgeCamera keeps
            // waiting rather than answering unknown.
            if (stale) view.problem.clear();
            if (view.state && view.state->phase == tessly::ServerPhase::idle) {
                view.idle = whyIdle(suite, view.state->why);
            }
            // settled is read on every look of a running server, whatever its phase.
            view.settled = ReadFlagFile((suite.root / "VELMO" / kFlagFileName).wstring()) ==
                           kFlagValueRecording;
        }
        if (auto outcome = JudgeCamera(view, ip, sentAt, last)) return *outcome;
        std::this_thread::sleep_for(kStatePoll);
    }
}

ServerStateReport AwaitCameraGone(const SuiteFiles& suite, const std::string& ip,
                                  std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + platform::scaled(wait);
    for (;;) {
        std::string problem;
        bool stale = false;
        const auto state = ReadPublishedState(suite, problem, stale);
        // Stops as soon as the server has stopped, its state cannot be read, the camera has no
        // row, or the time is up; ReadServerState then reads the files again for the line.
        if (!serverRunning(suite) || !state || rowsOf(*state, ip).empty() ||
            std::chrono::steady_clock::now() >= end) {
            return ReadServerState(suite);
        }
        std::this_thread::sleep_for(kStatePoll);
    }
}

}  // namespace oxa

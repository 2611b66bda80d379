// The line the device commands end with, read from the suite's files: a server that runs holds
// its instance lock, as the test does here, and publishes its state file, which the test writes.
#include "oxa/server_state.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oxa/device_store.h"
#include "oxa/tests/client_suite.h"
#include "platform/instance/instance_lock.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/flag_file.h"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
long endedPid() {
    // Reaping the child before returning means the id names a process that has already ended; the
    // cases use it for a state file left behind by a server that no longer runs.
    const pid_t child = ::fork();
    // The child leaves with _exit at once, so the forked copy of the test process runs no atexit
    // handlers and flushes no stdio buffers it shares with the parent.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Returns text with every occurrence of what replaced by with. For example, "pid={pid}\n" with
// "{pid}" replaced by "1234" becomes "pid=1234\n".
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    // The next search starts just past the inserted text, so a replacement that itself contains
    // what is not replaced again.
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
        text.replace(p, what.size(), with);
    return text;
}

// One channel row in the order devId|ip|port|channel|state|since|note|reason, with state 3, note
// none and a since of 5; the table reads it as a recorded channel whose row is long past.
constexpr char kRecordingOne[] =
    "pid={pid}\nphase=recording\nwhy=\nchannel=1|127.0.0.1|554|0|3|5|none|\n";

// One row of the table: the files, database rows and lock that a case sets up before
// ReadServerState reads the suite, and what the report must then say.
struct StateCase {
    const char* name;
    // Whether the test holds the server's instance lock while the state is read.
    bool running;
    const char* state;  // the state file's text ({pid}: this process, {ended}: one that ended)
    // Whether the disk choice file is written under LogFile.
    bool diskChosen;
    // False writes a drives.ini with an empty [Drives] section, so no drive is mapped.
    bool driveMapped;
    // Whether a device row is added to the suite's database.
    bool device;
    // The value written to IsAutoRecord in VideoConfig.
    bool autoRecord;
    // A piece the report line must contain, not the whole line.
    const char* says;
    oxa::ServerState expected;
};

TEST(ServerState, says_whether_the_server_records_and_why_not) {
    using S = oxa::ServerState;
    // Several cases share a state text and differ only in the setup flags, such as "no disk
    // chosen", "no device", "automatic off" and "stopped". Rows stamped {now} look just written
    // and count as a start in progress; rows with a since of 5 count as long after the start.
    const StateCase cases[] = {
        {"not running", false, kRecordingOne, true, true, true, true, "the server is not running",
         S::notRunning},
        {"recording", true, kRecordingOne, true, true, true, true, "the server records",
         S::records},
        {"starting", true, "pid={pid}\nphase=starting\n", true, true, true, true,
         "the server is starting", S::starting},
        {"no state written yet", true, nullptr, true, true, true, true, "the server is starting",
         S::starting},
        {"state of an ended server (watchdog restart)", true, kRecordingOne, true, true, true, true,
         "the server is starting", S::starting},
        {"no disk chosen", true, "pid={pid}\nphase=idle\n", false, true, true, true,
         "no recording disk is chosen", S::idle},
        {"drive not there", true, "pid={pid}\nphase=idle\nwhy=x\n", true, false, true, true,
         "are not there", S::idle},
        {"the server says why", true,
         "pid={pid}\nphase=idle\nwhy=no recording disk (D:\\) has room\n", true, true, true, true,
         "no recording disk (D:\\) has room", S::idle},
        {"no device", true, "pid={pid}\nphase=idle\n", true, true, false, true, "it has no device",
         S::idle},
        {"recording with no device left", true, "pid={pid}\nphase=recording\n", true, true, false,
         true, "the server runs, records nothing: it has no device", S::idle},
        {"every channel connecting or waiting after a start", true,
         "pid={pid}\nphase=recording\nchannel=1|127.0.0.1|554|0|2|{now}|waiting|waiting for the "
         "stream's first picture\nchannel=1|127.0.0.1|554|1|1|{now}|none|\n",
         true, true, true, true, "the server is starting", S::starting},
        {"waiting long after the start", true,
         "pid={pid}\nphase=recording\nchannel=1|127.0.0.1|554|0|2|5|waiting|waiting for the "
         "stream's first picture\n",
         true, true, true, true, "records nothing: none of its cameras is recorded", S::idle},
        {"connecting beside a camera that is retried", true,
         "pid={pid}\nphase=recording\nchannel=1|127.0.0.1|554|0|1|{now}|none|\n"
         "channel=2|127.0.0.2|554|0|4|{now}|retrying|no answer on port 554\n",
         true, true, true, true, "records nothing: none of its cameras is recorded", S::idle},
        {"recording no channel", true,
         "pid={pid}\nphase=recording\nchannel=1|127.0.0.1|554|0|4|5|failure|login refused\n", true,
         true, true, true, "records nothing: none of its cameras is recorded", S::idle},
        {"recording some channels", true,
         "pid={pid}\nphase=recording\nchannel=1|127.0.0.1|554|0|3|5|none|\n"
         "channel=1|127.0.0.1|554|1|4|5|failure|x\n",
         true, true, true, true, "the server records 1 of 2 channels", S::records},
        {"automatic off", true, "pid={pid}\nphase=idle\n", true, true, true, false,
         "automatic recording is off", S::idle},
        {"stopped", true, "pid={pid}\nphase=idle\n", true, true, true, true,
         "recording was stopped", S::idle},
        {"damaged state", true, "pid={pid}\nphase=sideways\n", true, true, true, true,
         "cannot be read: line 2 is not understood", S::idle},
        {"damaged channel", true, "pid={pid}\nphase=recording\nchannel=1|x\n", true, true, true,
         true, "cannot be read", S::idle},
        {"binary garbage", true, "\x01\x02\xff\xfe=\n\n", true, true, true, true, "cannot be read",
         S::idle},
    };
    // A running server's state names this test process, whose lock the test holds.
    const std::string pid = std::to_string(::getpid());
    // Taken once and shared by every case that stands for an ended server.
    const std::string ended = std::to_string(endedPid());
    for (const StateCase& c : cases) {
        // A fresh suite for each case, so no file or database row carries over from the one
        // before.
        oxatest::ClientSuite suite;
        const fs::path velmo = suite.root() / "VELMO";
        // Also makes the VELMO folder, so the state, lock and disk choice files can be written
        // there.
        fs::create_directories(velmo / "LogFile");
        if (c.state) {
            // Chosen by the case's name: only a name containing "ended" gets the ended process id,
            // giving a held lock beside a state written by a server that is gone.
            const bool stale = std::string(c.name).find("ended") != std::string::npos;
            // {now} becomes the current steady time, so the case's channel rows look as if the
            // server wrote them just now.
            std::ofstream(velmo / "Tessly.state", std::ios::binary)
                << replaced(replaced(c.state, "{pid}", stale ? ended : pid), "{now}",
                            std::to_string(tessly::SteadyMilliseconds()));
        }
        // The explicit length of 14 keeps the embedded zero bytes, which would cut a plain C
        // string short at the first one.
        if (c.diskChosen) {
            std::ofstream(velmo / "LogFile/diskCfg.ini", std::ios::binary) << std::string(
                "\x01\x00\x01\x00\x00\x00"
                "D\x00:\x00\\\x00\x00\x00",
                14);
        }
        // A drives file with no entries under [Drives] maps no drive.
        if (!c.driveMapped) std::ofstream(suite.root() / "config/drives.ini") << "[Drives]\n";
        // Only the ip is set; a database that refuses the rows ends the test with its message.
        if (c.device) {
            oxa::DeviceRows rows;
            rows.ip = "127.0.0.1";
            oxa::Failure failure;
            ASSERT_TRUE(oxa::AddDeviceRows(suite.db(), rows, failure)) << failure.message;
        }
        {
            // The braces end db's life before the state is read, so the read sees the update.
            CppSQLite3DB db;
            db.open(suite.db().c_str(), false);
            // Updates every VideoConfig row, without a where clause.
            db.execDML(c.autoRecord ? "update VideoConfig set IsAutoRecord = 1"
                                    : "update VideoConfig set IsAutoRecord = 0");
        }
        // The lock lives only for this case; it goes when the pointer leaves scope at the end of
        // the loop body.
        std::unique_ptr<platform::InstanceLock> server;
        if (c.running) {
            // The same lock file a running server holds under VELMO.
            server = std::make_unique<platform::InstanceLock>((velmo / "Tessly.lock").string());
        }
        const oxa::ServerStateReport report = oxa::ReadServerState(suite.files());
        // Matched as a substring, so says can be a fragment of a longer line.
        EXPECT_NE(report.line.find(c.says), std::string::npos) << c.name << ": " << report.line;
        EXPECT_EQ(report.state, c.expected) << c.name << ": " << report.line;
    }
}

// Each camera's text is built from its own rows: one failed channel beside a recorded one gives
// the failure's reason, a retrying channel is prefixed "still trying: ", and an ip with no row is
// "not loaded by the server".
TEST(ServerState, names_each_cameras_state_or_why_not) {
    tessly::PublishedState state;
    state.pid = 1;
    state.phase = tessly::ServerPhase::recording;
    // Every row gets devId 1, port 554 and a since of 0; only ip, channel, state, note and reason
    // vary.
    auto row = [](const char* ip, int channel, int st, tessly::ChannelNote note,
                  const char* reason) {
        return tessly::PublishedChannel{1, ip, 554, channel, st, 0, note, reason};
    };
    using N = tessly::ChannelNote;
    state.channels = {
        row("10.0.0.1", 0, 3, N::none, ""),
        row("10.0.0.1", 1, 3, N::none, ""),
        row("10.0.0.2", 0, 4, N::failure, "login refused (user name or password)"),
        row("10.0.0.2", 1, 4, N::failure, "login refused (user name or password)"),
        row("10.0.0.3", 0, 2, N::waiting, "waiting for the stream's first picture"),
        row("10.0.0.4", 0, 3, N::none, ""),
        row("10.0.0.4", 1, 4, N::failure, "the stream cannot be recorded: x"),
        row("10.0.0.5", 0, 2, N::plan, "outside its recording plan"),
        row("10.0.0.6", 0, 4, N::retrying, "no answer on port 554"),
        row("10.0.0.7", 0, 2, N::failure, "the recording disk refuses its file: x"),
    };
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.1", "recording"},
        {"10.0.0.2", "login refused (user name or password)"},
        {"10.0.0.3", "waiting for the stream's first picture"},
        {"10.0.0.4", "the stream cannot be recorded: x"},
        {"10.0.0.5", "outside its recording plan"},
        {"10.0.0.6", "still trying: no answer on port 554"},
        {"10.0.0.7", "the recording disk refuses its file: x"},
        {"10.0.0.9", "not loaded by the server"},
    };
    // Each ip is checked against the same state, so a row of one camera cannot leak into another's
    // text.
    for (const auto& [ip, says] : cases) {
        EXPECT_EQ(oxa::CameraStateText(state, ip), says) << ip;
    }
    // Once the phase is idle, even a camera whose channels are in state 3 is reported as not
    // recorded.
    state.phase = tessly::ServerPhase::idle;
    EXPECT_EQ(oxa::CameraStateText(state, "10.0.0.1"), "not recorded: the server does not record");
}

// After an add or a change of credentials only the rows the server wrote since the command count:
// a camera recorded, or refused, before it says nothing of whether the command took.
TEST(ServerState, a_camera_is_judged_only_by_rows_that_follow_the_command) {
    // sinceAfterSent puts each row's since relative to the command: -1 is one millisecond before
    // it and does not count; 0 and 1 do count.
    const struct {
        const char* what;
        std::int64_t sinceAfterSent;  // the rows' <since> less the command's time
        const char* row;              // state|since|note|reason
        bool recorded;
        const char* never;  // what the line must not say
    } cases[] = {
        {"recorded before the command", -1, "3|{since}|none|", false, nullptr},
        {"refused before the command", -1, "4|{since}|failure|login refused", false,
         "login refused"},
        {"recorded since the command", 0, "3|{since}|none|", true, nullptr},
        {"refused since the command", 1, "4|{since}|failure|login refused", false, nullptr},
    };
    // Long enough to pass a row it should not, short enough that the cases end soon: a row that
    // does not count is waited out.
    constexpr std::chrono::milliseconds kWait{300};
    // Each case gets a new suite, so no state file from the case before can be read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        oxatest::ClientSuite suite;
        const fs::path velmo = suite.root() / "VELMO";
        // Held for the whole case, so the server counts as running.
        const platform::InstanceLock server((velmo / "Tessly.lock").string());
        ASSERT_TRUE(WriteFlagFile((velmo / kFlagFileName).wstring(), kFlagRecording));
        // The command's time is taken before the state file is written, so a row with an offset of
        // 0 or more has a since at or after it.
        const std::int64_t sentAt = tessly::SteadyMilliseconds();
        const std::string row =
            replaced(c.row, "{since}", std::to_string(sentAt + c.sinceAfterSent));
        std::ofstream(velmo / "Tessly.state", std::ios::binary)
            << "pid=" << ::getpid() << "\nphase=recording\nwhy=\nchannel=1|127.0.0.1|554|0|" << row
            << "\n";
        // For a row from before the command nothing counts, so the call waits out the whole kWait
        // before giving its verdict.
        const oxa::CameraOutcome outcome =
            oxa::AwaitCameraState(suite.files(), "127.0.0.1", sentAt, kWait);
        // Only the row recorded since the command may give recorded; a recording from before it
        // must not.
        EXPECT_EQ(outcome.verdict == oxa::CameraVerdict::recorded, c.recorded) << outcome.line;
        // A refusal from before the command must not appear in the line, since it says nothing of
        // whether the command took.
        if (c.never) {
            EXPECT_EQ(outcome.line.find(c.never), std::string::npos) << outcome.line;
        }
    }
}

TEST(StateFile, reads_back_what_the_server_writes_and_refuses_damage) {
    tessly::PublishedState state;
    state.pid = 42;
    state.phase = tessly::ServerPhase::idle;
    // A newline in why reads back as one space, and the '|' inside it survives.
    state.why = "its drives\nare | gone";
    // In reason both \r and \n become one space each, so "or \r\n a" reads back as "or", four
    // spaces and "a"; the '|' stays as well.
    state.channels = {{7, "127.0.0.1", 18554, 1, 4, 123456789, tessly::ChannelNote::failure,
                       "no answer on port 18554 | or \r\n a line"}};
    std::string error;
    // ParseState gives an empty result on failure and puts the reason into error.
    const auto back = tessly::ParseState(tessly::FormatState(state), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->pid, 42);
    EXPECT_EQ(back->phase, tessly::ServerPhase::idle);
    EXPECT_EQ(back->why, "its drives are | gone");
    ASSERT_EQ(back->channels.size(), 1u);
    const auto& c = back->channels[0];
    EXPECT_EQ(c.devId, 7);
    EXPECT_EQ(c.ip, "127.0.0.1");
    EXPECT_EQ(c.port, 18554);
    EXPECT_EQ(c.channel, 1);
    EXPECT_EQ(c.state, 4);
    EXPECT_EQ(c.since, 123456789);
    EXPECT_EQ(c.note, tessly::ChannelNote::failure);
    EXPECT_EQ(c.reason, "no answer on port 18554 | or    a line");
    // Every note reads back as itself.
    for (const auto note :
         {tessly::ChannelNote::none, tessly::ChannelNote::waiting, tessly::ChannelNote::plan,
          tessly::ChannelNote::retrying, tessly::ChannelNote::failure}) {
        state.channels[0].note = note;
        const auto again = tessly::ParseState(tessly::FormatState(state), error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(again->channels[0].note, note);
    }

    // Each text breaks one rule: empty, no pid, no phase, a negative pid, a channel with too few
    // fields, a devId that is not a number, a note that does not exist, and a phase line with no
    // '='.
    const char* bad[] = {"",
                         "phase=idle\n",
                         "pid=1\n",
                         "pid=-3\nphase=idle\n",
                         "pid=1\nphase=idle\nchannel=1|2|3\n",
                         "pid=1\nphase=idle\nchannel=a|ip|1|0|3|0|none|\n",
                         "pid=1\nphase=idle\nchannel=1|ip|1|0|3|0|maybe|\n",
                         "pid=1\nphase\n"};
    for (const char* text : bad) {
        std::string why;
        EXPECT_FALSE(tessly::ParseState(text, why)) << text;
        // A refusal must come with a reason.
        EXPECT_FALSE(why.empty()) << text;
    }
    std::string why;
    // A text one byte over kStateFileMaxBytes is refused, whatever it holds.
    EXPECT_FALSE(tessly::ParseState(std::string(tessly::kStateFileMaxBytes + 1, 'x'), why));
}

// The verdict on a camera after `device add` or `credentials`: each case is the looks the
// client takes at the state file in order, the last one when its wait is over. A failure that may
// pass on its own is waited out; one that needs the operator is said at once; a command that left
// no row of its own was not delivered.
constexpr std::int64_t kSentAt = 1000;

// One look the client takes at the state file; settled defaults to true.
struct Look {
    Look(const char* text, bool flag = true) : state(text), settled(flag) {}
    // Keeps a pointer into the string's buffer, so the string must outlive the look; the cases'
    // strings live for the whole test.
    Look(const std::string& text) : state(text.c_str()) {}
    const char* state;  // the state file ({old}: a row from before the command, {new}: after)
    bool settled = true;
};

// A look taken before the server's start has settled.
Look unsettled(const char* text) { return Look(text, false); }

// Turns each argument, a character array, a Look or a string, into a Look, so a case can mix them
// in one call.
template <class... L>
std::vector<Look> looks(const L&... each) {
    return {Look(each)...};
}

struct VerdictCase {
    const char* name;
    oxa::CameraVerdict verdict;
    int exitCode;
    // Zero-based: 0 is the first look.
    std::size_t decidedAt;  // the look that gave the verdict
    const char* says;
    const char* neverSays;  // nullptr: nothing
    std::vector<Look> looks;
};

// A recorded channel stamped {new}, that is after the command.
constexpr char kRecorded[] = "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|3|{new}|none|\n";

// Builds the view JudgeCamera gets: {old} becomes kSentAt - 500 (500) and {new} becomes kSentAt +
// 500 (1500). The text "unreadable" stands for a state file that cannot be read, and "none" for no
// state file at all.
oxa::CameraView viewOf(const Look& look) {
    oxa::CameraView view;
    std::string error;
    const std::string text = replaced(replaced(look.state, "{old}", std::to_string(kSentAt - 500)),
                                      "{new}", std::to_string(kSentAt + 500));
    if (text == "unreadable") {
        view.problem = "its state file cannot be read";
    } else if (text != "none") {
        view.state = tessly::ParseState(text, error);
        // A table row that fails to parse fails the test, instead of passing as if there were no
        // state file.
        EXPECT_TRUE(view.state) << error << ": " << text;
    }
    view.settled = look.settled;
    // The idle text used unless the state's why says there is no disk; that case pairs the no-disk
    // text with true in place of false.
    view.idle = {"recording was stopped, or its start failed: press Start in its window", false};
    if (text.find("why=no disk") != std::string::npos) {
        view.idle = {"no recording disk is chosen: choose one", true};
    }
    return view;
}

TEST(CameraVerdict, waits_out_what_may_pass_and_says_at_once_what_needs_the_operator) {
    using V = oxa::CameraVerdict;
    const std::string noAnswer =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|8554|0|4|{new}|retrying|no answer on port "
        "8554\n";
    const std::string waiting =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|2|{new}|waiting|waiting for the "
        "stream's first picture\n";
    const std::string refused =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|4|{new}|failure|login refused (user "
        "name or password)\n";
    // The same refusal, stamped before the command, so it must be ignored.
    const std::string oldRefused =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|4|{old}|failure|login refused (user "
        "name or password)\n";
    const std::string idleOld = "pid=1\nphase=idle\nchannel=1|127.0.0.1|554|0|1|{old}|none|\n";
    const std::string busy =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|4|{new}|retrying|the camera answers "
        "that it is busy (503)\n";
    const std::string noVideo =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|4|{new}|failure|the stream cannot be "
        "recorded: it has no video\n";
    const std::string diskFault =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|2|{new}|failure|the recording disk "
        "refuses its file\n";
    const std::string byPlan =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|2|{new}|plan|outside its recording "
        "plan\n";
    // Channel 0 records while channel 1 is retried; the table expects still trying for this camera
    // as a whole.
    const std::string halfRetried =
        "pid=1\nphase=recording\nchannel=1|127.0.0.1|554|0|3|{new}|none|\n"
        "channel=1|127.0.0.1|554|1|1|{new}|retrying|no pictures from the camera's stream\n";
    const std::string idleNew = "pid=1\nphase=idle\nchannel=1|127.0.0.1|554|0|1|{new}|none|\n";
    const VerdictCase cases[] = {
        {"no answer, then recorded", V::recorded, 0, 2, "the server records 127.0.0.1 (1 channel)",
         nullptr, looks(noAnswer, noAnswer, kRecorded, kRecorded)},
        {"waiting for the first picture, then recorded", V::recorded, 0, 1,
         "the server records 127.0.0.1", nullptr, looks(waiting, kRecorded, kRecorded)},
        {"no answer for the whole wait", V::stillTrying, 7, 1,
         "the server is still trying 127.0.0.1, not recorded yet: no answer on port 8554",
         "does not record", looks(noAnswer, noAnswer)},
        {"waiting for the first picture for the whole wait", V::stillTrying, 7, 1,
         "the server is still waiting for 127.0.0.1, not recorded yet: waiting for the stream's "
         "first picture",
         "does not record", looks(waiting, waiting)},
        {"busy, then a refused log-in", V::refused, 6, 1,
         "the server does not record 127.0.0.1: login refused", nullptr,
         looks(busy, refused, kRecorded)},
        {"a refused log-in is said at once", V::refused, 6, 0,
         "login refused (user name or password)", nullptr, looks(refused, kRecorded)},
        {"a stream that cannot be recorded", V::refused, 6, 0, "the stream cannot be recorded",
         nullptr, looks(noVideo, kRecorded)},
        {"a recording disk that refuses the file", V::refused, 6, 0,
         "the recording disk refuses its file", nullptr, looks(diskFault)},
        {"a refusal from before the command, then recorded", V::recorded, 0, 1,
         "the server records 127.0.0.1", nullptr, looks(oldRefused, kRecorded)},
        {"only rows from before the command", V::notDelivered, 5, 1, "not delivered",
         "login refused", looks(oldRefused, oldRefused)},
        {"an idle server that shows no sign of the command", V::notDelivered, 5, 1, "not delivered",
         "press Start", looks(idleOld, idleOld)},
        {"an idle server that has the camera", V::refused, 6, 0,
         "it runs but does not record: recording was stopped", nullptr, looks(idleNew)},
        {"an idle server without a disk", V::refused, 6, 0, "no recording disk is chosen", nullptr,
         looks("pid=1\nphase=idle\nwhy=no disk\n", kRecorded)},
        {"recorded before the start settles", V::recorded, 0, 2, "the server records 127.0.0.1",
         nullptr, looks(unsettled(kRecorded), unsettled(kRecorded), kRecorded)},
        {"recorded, the start never settled within the wait", V::recorded, 0, 1,
         "the server records 127.0.0.1", nullptr,
         looks(unsettled(kRecorded), unsettled(kRecorded))},
        {"outside its plan", V::recorded, 0, 0, "by its plan: outside its recording plan now",
         nullptr, looks(byPlan)},
        {"one channel recorded, the other retried", V::stillTrying, 7, 1,
         "still trying 127.0.0.1, not recorded yet: no pictures", nullptr,
         looks(halfRetried, halfRetried)},
        {"a server starting for the whole wait", V::stillTrying, 7, 1,
         "the server is starting; 127.0.0.1 is not recorded yet", nullptr,
         looks("pid=1\nphase=starting\n", "none")},
        {"an unreadable state file", V::unknown, 1, 0, "is not known", nullptr,
         looks("unreadable")},
    };
    // Looks are fed in order until JudgeCamera gives a verdict; the last look is flagged as the
    // end of the wait, where a verdict must come.
    for (const VerdictCase& c : cases) {
        std::optional<oxa::CameraOutcome> outcome;
        std::size_t at = 0;
        // at is incremented after the deciding look as well. For example, in "no answer, then
        // recorded", looks 0 and 1 give nothing, look 2 gives recorded, and at ends at 3, so at -
        // 1 is 2.
        for (; at < c.looks.size() && !outcome; ++at) {
            outcome = oxa::JudgeCamera(viewOf(c.looks[at]), "127.0.0.1", kSentAt,
                                       at + 1 == c.looks.size());
        }
        ASSERT_TRUE(outcome) << c.name << ": no verdict at the end of the wait";
        EXPECT_EQ(outcome->verdict, c.verdict) << c.name << ": " << outcome->line;
        // The table ties each verdict to one exit code: recorded 0, unknown 1, notDelivered 5,
        // refused 6 and stillTrying 7.
        EXPECT_EQ(oxa::CameraExitCode(outcome->verdict), c.exitCode) << c.name;
        EXPECT_EQ(at - 1, c.decidedAt) << c.name << ": " << outcome->line;
        EXPECT_NE(outcome->line.find(c.says), std::string::npos) << c.name << ": " << outcome->line;
        if (c.neverSays) {
            EXPECT_EQ(outcome->line.find(c.neverSays), std::string::npos)
                << c.name << ": " << outcome->line;
        }
    }
    // A server that is not running gives a verdict at the first look, even though this is not the
    // end of the wait.
    oxa::CameraView stopped;
    stopped.running = false;
    const auto outcome = oxa::JudgeCamera(stopped, "127.0.0.1", kSentAt, false);
    ASSERT_TRUE(outcome);
    // The exit code is 0, since the server loads the camera when it starts.
    EXPECT_EQ(oxa::CameraExitCode(outcome->verdict), 0) << "it loads the camera at its start";
}

}  // namespace

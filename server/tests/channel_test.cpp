/*
 * Tests the channel's recording core against a fake device library and an injected manual clock.
 * The areas covered are: whether a weekday plan makes a second active, when a file has run its
 * length, how folder and file names come from one clock read, and how start, switch and stop move
 * the channel's state and flags. Each ChannelRecording test gets a temporary suite whose drive D:
 * receives the folders, and the fake library's scripted results and call counts are reset around
 * it. ChannelLogged also points the diagnostic log at a program folder so that tests can count its
 * lines, which checks that lasting failures are logged seldom.
 */
#include "server/core/channel.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/kwnet_fake/kwnet_fake.h"
#include "server/app_state.h"
#include "server/tests/core_test_support.h"
#include "server/write_log.h"

namespace {

using coretest::at;

// Sets only period k; every other period keeps the default of __DaySchedule, so a case checks one
// slot at a time.
__DaySchedule dayWith(int k, __PeriodTime start, __PeriodTime end) {
    __DaySchedule d;
    d.start[k] = start;
    d.end[k] = end;
    return d;
}

// One row: a single period's bounds, the moment asked about, and the answer IsInPeriods must give.
struct PeriodCase {
    const char* name;
    __PeriodTime start;
    __PeriodTime end;
    __PeriodTime now;
    bool active;
};

// The rows show a period is active from its start inclusive to its end exclusive: 08:00-09:00 is
// active at 08:00:00 and 08:59:59 but not at 09:00:00. So an end of 23:59:59 leaves the day's last
// second out, and 20:00-06:00 does not wrap past midnight.
TEST(IsInPeriods, follows_start_inclusive_end_exclusive) {
    const PeriodCase cases[] = {
        {"empty period never active", {8, 0, 0}, {8, 0, 0}, {8, 0, 0}, false},
        {"at start", {8, 0, 0}, {9, 0, 0}, {8, 0, 0}, true},
        {"just before end", {8, 0, 0}, {9, 0, 0}, {8, 59, 59}, true},
        {"at end", {8, 0, 0}, {9, 0, 0}, {9, 0, 0}, false},
        {"before start", {8, 0, 0}, {9, 0, 0}, {7, 59, 59}, false},
        {"whole day but its last second", {0, 0, 0}, {23, 59, 59}, {23, 59, 58}, true},
        {"last second of the day", {0, 0, 0}, {23, 59, 59}, {23, 59, 59}, false},
        {"end before start", {20, 0, 0}, {6, 0, 0}, {22, 0, 0}, false},
    };
    for (const PeriodCase& c : cases) {
        // Each row is tried in every slot, so the rule must hold for all kPeriodsPerDay periods
        // and not only the first.
        for (int k = 0; k < kPeriodsPerDay; ++k) {
            EXPECT_EQ(
                IsInPeriods(dayWith(k, c.start, c.end), c.now.nHour, c.now.nMinute, c.now.nSecond),
                c.active)
                << c.name << ", period " << k + 1;
        }
    }
    // A value-initialized plan has every start equal to its end at 00:00:00, which the first row
    // shows is never active.
    EXPECT_FALSE(IsInPeriods(__DaySchedule{}, 0, 0, 0)) << "a plan of zeros records nothing";
}

// Sunday is left without a plan and index 1 is read on Monday, so the same 08:30 answers false and
// then true.
TEST(ChannelRecordTime, takes_the_plan_of_todays_weekday) {
    coretest::ClockOverride clock(at(2015, 2, 1, 8, 30, 0));  // a Sunday
    CChannel ch;
    ch.m_Schedule[1] = dayWith(0, {8, 0, 0}, {9, 0, 0});  // Monday only
    EXPECT_FALSE(ch.IsRecordTime());
    clock.clock().set(at(2015, 2, 2, 8, 30, 0));  // Monday
    EXPECT_TRUE(ch.IsRecordTime());
}

// A plan period that ends where the next begins leaves one second inactive, at the end of a day
// also before the next weekday's plan; the channel is told so, so that it need not stop there.
TEST(ChannelRecordTime, tells_whether_the_plan_goes_on_in_the_next_second) {
    coretest::ClockOverride clock(at(2015, 2, 1, 23, 59, 59));  // a Sunday
    CChannel ch;
    // Monday ends up as three periods: 00:00:00-08:00:00, 08:00:00-11:59:59 and 12:00:00-12:30:00.
    // Every other weekday keeps allDay's single period.
    ch.m_Schedule = coretest::allDay();
    ch.m_Schedule[1].start[1] = {8, 0, 0};  // Monday: 00:00:00-08:00:00 and 08:00:00-11:59:59
    ch.m_Schedule[1].end[1] = {11, 59, 59};
    ch.m_Schedule[1].end[0] = {8, 0, 0};
    ch.m_Schedule[1].start[2] = {12, 0, 0};
    ch.m_Schedule[1].end[2] = {12, 30, 0};
    // An empty Tuesday makes Monday's last second look ahead into nothing.
    ch.m_Schedule[2] = {};  // Tuesday: nothing
    const struct {
        platform::LocalTime now;
        bool active;
        bool activeNextSecond;
    } cases[] = {
        {at(2015, 2, 1, 23, 59, 58), true, false},
        {at(2015, 2, 1, 23, 59, 59), false, true},  // Monday's plan starts at 00:00:00
        {at(2015, 2, 2, 7, 59, 59), true, true},
        {at(2015, 2, 2, 11, 59, 58), true, false},  // the last active second
        {at(2015, 2, 2, 11, 59, 59), false, true},  // the next period begins at 12:00:00
        {at(2015, 2, 2, 12, 29, 59), true, false},
        {at(2015, 2, 2, 23, 59, 59), false, false},  // Tuesday records nothing
    };
    for (const auto& c : cases) {
        // Each row's date and time are attached to any failure inside the loop.
        SCOPED_TRACE(::testing::Message() << c.now.day << " " << c.now.hour << ":" << c.now.minute
                                          << ":" << c.now.second);
        clock.clock().set(c.now);
        EXPECT_EQ(ch.IsRecordTime(), c.active);
        EXPECT_EQ(ch.IsRecordTimeNextSecond(), c.activeNextSecond);
    }
}

// One row: the settings index for the file length, the second the file began, the moment asked
// about, and whether the file is over.
struct TimeoutCase {
    int switchDiskTime;
    platform::LocalTime file;
    platform::LocalTime now;
    bool timedOut;
};

// Index 0 ends a file at 5 minutes, 1 at 10 and 3 at 20; index 2 is only checked to be over by 20
// minutes. Traced for index 0: from 10:00:00, at 10:04:59 the age is 299 s, not over; at 10:05:00
// it is 300 s, over.
TEST(ChannelFileTimeout, uses_the_file_length_of_the_settings) {
    const TimeoutCase cases[] = {
        {0, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 4, 59), false},
        {0, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 5, 0), true},
        {1, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 9, 59), false},
        {1, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 10, 0), true},
        {2, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 20, 0), true},
        {3, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 19, 59), false},
        {3, at(2015, 1, 31, 10, 0, 0), at(2015, 1, 31, 10, 20, 0), true},
        // After midnight the age is negative: the change of day ends the file instead.
        {0, at(2015, 1, 31, 23, 58, 0), at(2015, 2, 1, 0, 30, 0), false},
        {0, at(2015, 1, 31, 23, 58, 0), at(2015, 2, 1, 23, 59, 0), false},
    };
    // theApp is shared by every test in the binary, so the setting is put back after the loop.
    const int saved = theApp.m_VideoConfig.switchDiskTime;
    for (const TimeoutCase& c : cases) {
        // A new override per row; it is destroyed at the end of the iteration and the clock
        // restored.
        coretest::ClockOverride clock(c.now);
        theApp.m_VideoConfig.switchDiskTime = c.switchDiskTime;
        CChannel ch;
        // The file's start time is set directly, without StartRecord, so only the age rule is
        // tested.
        ch.m_nFileHour = c.file.hour;
        ch.m_nFileMinute = c.file.minute;
        ch.m_nFileSecond = c.file.second;
        EXPECT_EQ(ch.IsFileTimeout(), c.timedOut)
            << "index " << c.switchDiskTime << " at " << c.now.hour << ":" << c.now.minute << ":"
            << c.now.second;
    }
    theApp.m_VideoConfig.switchDiskTime = saved;
    // A fresh channel has no file (its file hour is -1, as the start tests show), so it never
    // times out.
    CChannel noFile;
    EXPECT_FALSE(noFile.IsFileTimeout());
}

// The fake library is reset before and after each test so that scripts and counts do not leak
// between tests. suite_ is declared before clock_, so the drive exists before the clock is
// installed, and the clock starts at the last second of 31 January.
class ChannelRecording : public ::testing::Test {
protected:
    void SetUp() override { kwnet_fake::reset(); }
    void TearDown() override { kwnet_fake::reset(); }

    // The minimum a start needs: a valid address, an initialized channel number and a login handle
    // other than 0.
    CChannel& readyChannel(CChannel& ch, int channel) {
        ch.SetIP(L"192.168.1.64");
        ch.Init(channel);
        ch.m_hLogin = 7;
        return ch;
    }

    coretest::TempSuite suite_;
    coretest::ClockOverride clock_{at(2015, 1, 31, 23, 59, 59)};
};

TEST_F(ChannelRecording, names_folder_and_file_from_one_clock_read) {
    // Each read moves the clock on by 600 ms: a second read would see the next day.
    CChannel ch;
    readyChannel(ch, 0);
    clock_.clock().setStepPerRead(std::chrono::milliseconds(600));
    // Half a second into 23:59:59, so a second read at +600 ms would fall on 1 February.
    clock_.clock().set(platform::LocalTime{2015, 1, 31, 23, 59, 59, 500, 6});
    const int readsBefore = clock_.clock().reads();
    ASSERT_TRUE(ch.MakeRecordPath());
    // Exactly one read, so folder and file cannot disagree on the date.
    EXPECT_EQ(clock_.clock().reads() - readsBefore, 1);
    // Built as current disk, RecordFiles, yyyymmdd, IP_<address>-CH_<two digits>, then hhmmss.avi
    // for the file.
    EXPECT_EQ(ch.m_szRecordDir, L"D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_00\\");
    EXPECT_EQ(ch.m_szRecordFile, L"D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_00\\235959.avi");
    EXPECT_EQ(ch.m_szRecordFileUtf8,
              "D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_00\\235959.avi");
    // The day of that same read is kept as the channel's last day.
    EXPECT_EQ(ch.m_nLastDay, 31);
    EXPECT_TRUE(std::filesystem::is_directory(suite_.driveD() / "RecordFiles" / "20150131" /
                                              "IP_192.168.1.64-CH_00"));
}

TEST_F(ChannelRecording, names_the_channel_folder_with_two_digits) {
    // Channel numbers are padded to two digits: 0 gives CH_00, 12 gives CH_12.
    const std::pair<int, const wchar_t*> cases[] = {{0, L"-CH_00\\"}, {12, L"-CH_12\\"}};
    for (const auto& [channel, suffix] : cases) {
        CChannel ch;
        readyChannel(ch, channel);
        ASSERT_TRUE(ch.MakeRecordPath());
        EXPECT_TRUE(ch.m_szRecordDir.ends_with(suffix)) << channel;
    }
}

TEST_F(ChannelRecording, bad_ip_creates_nothing_and_never_starts) {
    // A path, an octet over 255, three parts, five parts, trailing letters, a leading space, a
    // path after the address, nothing, and overlong leading zeros.
    const wchar_t* bad[] = {L"..\\..\\etc",     L"192.168.1.256", L"192.168.1",       L"1.2.3.4.5",
                            L"192.168.001.1x",  L" 192.168.1.1",  L"192.168.1.1\\..", L"",
                            L"0000000001.2.3.4"};
    for (const wchar_t* ip : bad) {
        CChannel ch;
        EXPECT_FALSE(ch.SetIP(ip));
        // The channel is still initialized and given a handle, so only the refused address stops
        // it.
        ch.Init(0);
        ch.m_hLogin = 7;
        EXPECT_FALSE(ch.MakeRecordPath());
        EXPECT_FALSE(ch.StartRecord());
        EXPECT_TRUE(ch.m_szRecordFile.empty());
    }
    // Across all nine addresses no library call is made and no RecordFiles folder appears on D.
    EXPECT_EQ(kwnet_fake::count("startRecord"), 0);
    EXPECT_FALSE(std::filesystem::exists(suite_.driveD() / "RecordFiles"));
}

TEST_F(ChannelRecording, without_recording_disk_creates_nothing) {
    theApp.SetCurDisk(L"");
    CChannel ch;
    readyChannel(ch, 0);
    EXPECT_FALSE(ch.StartRecord());
    EXPECT_EQ(kwnet_fake::count("startRecord"), 0);
    // The relative path checks the working directory, so the start did not fall back to it either.
    EXPECT_FALSE(std::filesystem::exists("RecordFiles"));
}

TEST_F(ChannelRecording, start_without_handle_makes_no_call) {
    CChannel ch;
    readyChannel(ch, 0);
    // Handle 0 stands for no login: no call is made, and the file hour stays -1, meaning no file.
    ch.m_hLogin = 0;
    EXPECT_FALSE(ch.StartRecord());
    EXPECT_EQ(kwnet_fake::count("startRecord"), 0);
    EXPECT_EQ(ch.m_nFileHour, -1);
}

TEST_F(ChannelRecording, failed_start_keeps_state_and_file_time) {
    CChannel ch;
    readyChannel(ch, 1);
    ch.m_nChannelState = CHANNEL_READY;
    // The first startRecord call returns 1, a nonzero result that counts as failure.
    kwnet_fake::script("startRecord", {1});
    EXPECT_FALSE(ch.StartRecord());
    // A failed start leaves the channel READY with no file time, after exactly one call.
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
    EXPECT_EQ(ch.m_bRecordStarted, 0);
    EXPECT_EQ(ch.m_nFileHour, -1);
    EXPECT_EQ(kwnet_fake::count("startRecord"), 1);
}

TEST_F(ChannelRecording, a_start_that_keeps_failing_is_retried_ever_more_seldom_and_logged_seldom) {
    // The recording disk went away: every start fails, and the device loop asks once a second.
    const std::filesystem::path program = suite_.root() / "VELMO";
    std::filesystem::create_directories(program);
    std::ofstream(program / "Config.ini") << "[WRITELOG]\nISLOG=10\n";
    SetLogFolder(*Utf8ToWide(program.string() + "/"));
    // Counts every occurrence of the text in every file of the log folder, so two occurrences on
    // one line count twice.
    const auto failedLines = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(program / "tovek_log")) {
            std::ifstream in(e.path());
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            for (auto p = text.find("start Record failed"); p != std::string::npos;
                 p = text.find("start Record failed", p + 1)) {
                ++n;
            }
        }
        return n;
    };
    constexpr int kSeconds = 3600;
    // One failing result is scripted for each second, enough even if every tick called.
    kwnet_fake::script("startRecord", std::vector<int>(kSeconds, 1));
    clock_.clock().set(at(2015, 1, 31, 8, 0, 0));
    CChannel ch;
    readyChannel(ch, 0);
    ch.m_nChannelState = CHANNEL_READY;
    // One tick per simulated second, as the device loop would give.
    for (int second = 0; second < kSeconds; ++second) {
        EXPECT_FALSE(ch.StartRecord());
        clock_.clock().advance(std::chrono::seconds(1));
    }
    const int tries = kwnet_fake::count("startRecord");
    // 1, 2, 4 ... 32 s, then once a minute: about 65 tries in an hour, not 3600.
    EXPECT_LE(tries, 70);
    EXPECT_GE(tries, 55);
    // Failure counts 1, 2, 4 ... 64 give seven lines among about 65 tries; the bound of 8 leaves
    // room for one more.
    EXPECT_LE(failedLines(), 8) << "lines for the 1st, 2nd, 4th, 8th ... failure only";

    // The disk is back: the next try records, at most a minute later.
    kwnet_fake::reset();
    bool recording = false;
    // The back-off never waits longer than kStartRetryMaxSeconds, so that many ticks plus one must
    // reach a try.
    for (int second = 0; second <= kStartRetryMaxSeconds && !recording; ++second) {
        recording = ch.StartRecord();
        clock_.clock().advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(recording);
    // The log folder is unset so that later tests do not write into this suite.
    SetLogFolder({});
}

TEST_F(ChannelRecording, start_then_stop_writes_one_file) {
    clock_.clock().set(at(2015, 1, 31, 8, 30, 15));
    CChannel ch;
    readyChannel(ch, 1);
    ch.m_nChannelState = CHANNEL_READY;
    // The start stores the clock's time as the file's start time.
    ASSERT_TRUE(ch.StartRecord());
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_RECORDING);
    EXPECT_EQ(ch.m_nFileHour, 8);
    EXPECT_EQ(ch.m_nFileMinute, 30);
    EXPECT_EQ(ch.m_nFileSecond, 15);
    // Refused without a library call, as the single call below shows.
    EXPECT_FALSE(ch.StartRecord()) << "a second start while recording";
    const auto calls = kwnet_fake::calls();
    ASSERT_EQ(calls.size(), 1u);
    // The library receives the full file path and the channel number.
    EXPECT_EQ(calls[0].text, "D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_01\\083015.avi");
    EXPECT_EQ(calls[0].channel, 1);

    ch.StopRecord();
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 1);
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
    // After a stop the file time is -1 again and the recording flag is 0.
    EXPECT_EQ(ch.m_nFileHour, -1);
    EXPECT_EQ(ch.m_bRecordStarted, 0);
}

// The library makes the new file at once and hands over at the next key frame; the old file is
// never stopped first, so no picture falls between the two. A switch the library cannot make
// closes the old file, and the next start begins anew.
TEST_F(ChannelRecording, switch_hands_over_without_a_stop_or_falls_back_to_one) {
    clock_.clock().set(at(2015, 1, 31, 8, 30, 15));
    CChannel ch;
    readyChannel(ch, 1);
    ch.m_nChannelState = CHANNEL_READY;
    ASSERT_TRUE(ch.StartRecord());
    clock_.clock().set(at(2015, 1, 31, 8, 35, 15));
    // Five minutes on, the switch calls startRecord with the new file while the old one still
    // records.
    ch.SwitchRecord();
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);
    EXPECT_EQ(kwnet_fake::count("startRecord"), 2);
    EXPECT_EQ(kwnet_fake::calls().back().text,
              "D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_01\\083515.avi");
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_RECORDING);
    EXPECT_EQ(ch.m_nFileMinute, 35);

    // A switch refused with the state error closes the old file: one stop, READY state, recording
    // flag 0.
    kwnet_fake::script("startRecord", {KW_NET_ERR_STATE});
    clock_.clock().set(at(2015, 1, 31, 8, 40, 15));
    ch.SwitchRecord();
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 1);
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
    EXPECT_EQ(ch.m_bRecordStarted, 0);
}

// Until the camera's next key frame has come the library answers "not ready": the old file stays
// the channel's and records on, and the switch is asked again; the call the library takes names
// the new file by its own second, where the file's first picture is.
TEST_F(ChannelRecording, switch_waits_for_the_key_frame_and_names_the_file_when_it_is_made) {
    clock_.clock().set(at(2015, 1, 31, 8, 30, 15));
    CChannel ch;
    readyChannel(ch, 1);
    ch.m_nChannelState = CHANNEL_READY;
    ASSERT_TRUE(ch.StartRecord());
    const std::wstring first = ch.m_szRecordFile;

    // Two "not ready" answers, then the default result, which succeeds.
    kwnet_fake::script("startRecord", {KW_NET_ERR_NOT_READY, KW_NET_ERR_NOT_READY});
    clock_.clock().set(at(2015, 1, 31, 8, 35, 15));
    ch.SwitchRecord();
    clock_.clock().set(at(2015, 1, 31, 8, 35, 16));
    ch.SwitchRecord();
    EXPECT_TRUE(ch.IsSwitchPending());
    EXPECT_EQ(ch.m_szRecordFile, first);
    EXPECT_EQ(ch.m_nFileMinute, 30);
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_RECORDING);
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);

    clock_.clock().set(at(2015, 1, 31, 8, 35, 29));
    // The third ask is taken; the file is named 083529, the second of this call, not 083515 when
    // the switch was first asked.
    ch.SwitchRecord();
    EXPECT_FALSE(ch.IsSwitchPending());
    EXPECT_EQ(kwnet_fake::calls().back().text,
              "D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_01\\083529.avi");
    EXPECT_EQ(ch.m_szRecordFile, L"D:\\RecordFiles\\20150131\\IP_192.168.1.64-CH_01\\083529.avi");
    EXPECT_EQ(ch.m_nFileSecond, 29);
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);

    // A stop while a switch waits ends it. The folder the switch made for its file in the new
    // day stays while it waits, and goes with the stop, as it never got a file.
    kwnet_fake::script("startRecord", {KW_NET_ERR_NOT_READY, KW_NET_ERR_NOT_READY});
    // Midnight: the pending switch makes the new day's folder before the library takes a file.
    clock_.clock().set(at(2015, 2, 1, 0, 0, 0));
    ch.SwitchRecord();
    clock_.clock().set(at(2015, 2, 1, 0, 0, 1));
    ch.SwitchRecord();
    const auto newDay = suite_.driveD() / "RecordFiles" / "20150201";
    EXPECT_TRUE(std::filesystem::is_directory(newDay / "IP_192.168.1.64-CH_01"));
    ch.StopRecord();
    EXPECT_FALSE(ch.IsSwitchPending());
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 1);
    // The stop removes the empty new-day folder and leaves the old day's folder with its files.
    EXPECT_FALSE(std::filesystem::exists(newDay / "IP_192.168.1.64-CH_01"));
    EXPECT_TRUE(std::filesystem::is_directory(suite_.driveD() / "RecordFiles" / "20150131" /
                                              "IP_192.168.1.64-CH_01"));
}

// With no recording there is no stop call, yet the state is still set to READY.
TEST_F(ChannelRecording, stop_when_not_recording_makes_no_call) {
    CChannel ch;
    readyChannel(ch, 0);
    ch.m_nChannelState = CHANNEL_OFFLINE;
    ch.StopRecord();
    EXPECT_EQ(kwnet_fake::count("stopRecord"), 0);
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
}

TEST_F(ChannelRecording, open_stream_failures_leave_state) {
    {
        CChannel ch;
        readyChannel(ch, 0);
        // If opening fails, the start call is never made and the channel stays IDLE.
        kwnet_fake::script("openChannelStream", {1});
        EXPECT_FALSE(ch.OpenStream());
        EXPECT_EQ(ch.m_bStreamOpen, 0);
        EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_IDLE);
        EXPECT_EQ(kwnet_fake::count("startChannelStream"), 0);
    }
    {
        CChannel ch;
        readyChannel(ch, 0);
        kwnet_fake::script("startChannelStream", {1});
        EXPECT_FALSE(ch.OpenStream());
        // If opening succeeded but starting failed, the stream counts as open so the device closes
        // it later, and a second OpenStream is refused.
        EXPECT_EQ(ch.m_bStreamOpen, 1) << "counts open so that the device closes it";
        EXPECT_EQ(ch.m_bStreamStarted, 0);
        EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_IDLE);
        EXPECT_FALSE(ch.OpenStream()) << "already open";
    }
    {
        CChannel ch;
        readyChannel(ch, 0);
        // Only when both calls succeed does the channel become READY with the stream started.
        EXPECT_TRUE(ch.OpenStream());
        EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
        EXPECT_EQ(ch.m_bStreamStarted, 1);
    }
}

}  // namespace

// Lines of the diagnostic log that hold the text, in the program folder's tovek_log.
int logLinesWith(const std::filesystem::path& program, const std::string& needle) {
    // Counts lines, not occurrences, across every file in tovek_log. The error_code form turns a
    // missing folder into 0 instead of an exception.
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(program / "tovek_log", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    }
    return n;
}

// Adds a diagnostic log folder after the base setup and removes it before the base teardown.
// program_ can use suite_ because base members are built first.
class ChannelLogged : public ChannelRecording {
protected:
    void SetUp() override {
        ChannelRecording::SetUp();
        std::filesystem::create_directories(program_);
        std::ofstream(program_ / "Config.ini") << "[WRITELOG]\nISLOG=10\n";
        SetLogFolder(*Utf8ToWide(program_.string() + "/"));
    }
    void TearDown() override {
        SetLogFolder({});
        ChannelRecording::TearDown();
    }
    std::filesystem::path program_ = suite_.root() / "VELMO";
};

TEST_F(ChannelLogged, a_stream_not_ready_yet_is_asked_again_at_once_and_is_no_failure) {
    clock_.clock().set(at(2015, 1, 31, 8, 0, 0));
    CChannel ch;
    readyChannel(ch, 0);
    ch.m_nChannelState = CHANNEL_READY;
    constexpr int kNotReady = 5;
    // Five "not ready" answers, then the default result, which succeeds.
    kwnet_fake::script("startRecord", std::vector<int>(kNotReady, KW_NET_ERR_NOT_READY));
    // The clock stands still: a back-off of even one second would refuse these tries.
    for (int tick = 0; tick < kNotReady; ++tick) {
        EXPECT_FALSE(ch.StartRecord());
        EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
        // Each tick asks again, keeps READY and notes only waiting, never failure.
        EXPECT_EQ(ch.m_note, tessly::ChannelNote::waiting);
    }
    EXPECT_TRUE(ch.StartRecord()) << "the first tick the stream is ready starts the file";
    EXPECT_EQ(kwnet_fake::count("startRecord"), kNotReady + 1);
    EXPECT_EQ(ch.m_note, tessly::ChannelNote::none);
    // A stream not yet ready writes no failure line and no summary line.
    EXPECT_EQ(logLinesWith(program_, "start Record failed"), 0);
    EXPECT_EQ(logLinesWith(program_, "failed starts"), 0);
}

TEST_F(ChannelLogged, a_start_on_a_drive_gone_names_the_drive_and_keeps_the_state) {
    clock_.clock().set(at(2015, 1, 31, 8, 0, 0));
    CChannel ch;
    readyChannel(ch, 0);
    ch.m_nChannelState = CHANNEL_READY;
    // The drive's folder moved away: the library cannot resolve the path.
    std::filesystem::rename(suite_.driveD(), suite_.root() / "elsewhere");
    kwnet_fake::setDefault("startRecord", KW_NET_ERR_ARGUMENT);
    EXPECT_FALSE(ch.StartRecord());
    // The reason names the drive, and the channel keeps READY because the camera connection still
    // works.
    EXPECT_EQ(ch.m_strReason,
              "its recording drive D:\\ is not available (not mounted, or its "
              "folder is gone)");
    EXPECT_EQ(ch.m_note, tessly::ChannelNote::failure);
    EXPECT_TRUE(ch.HasDiskFault());
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY) << "the connection is not at fault";
    // This cause gets its own reason instead of the generic library-error line.
    EXPECT_EQ(logLinesWith(program_, "device library error"), 0);

    // Back: the next allowed start records and clears the fault.
    std::filesystem::rename(suite_.root() / "elsewhere", suite_.driveD());
    kwnet_fake::setDefault("startRecord", 0);
    bool recording = false;
    for (int second = 0; second <= kStartRetryMaxSeconds && !recording; ++second) {
        // The clock moves before each try, so the first try already comes a second after the
        // failure.
        clock_.clock().advance(std::chrono::seconds(1));
        recording = ch.StartRecord();
    }
    EXPECT_TRUE(recording);
    EXPECT_FALSE(ch.HasDiskFault());
    EXPECT_EQ(ch.m_note, tessly::ChannelNote::none);
}

TEST_F(ChannelLogged, a_start_failure_that_may_pass_is_noted_as_retried) {
    clock_.clock().set(at(2015, 1, 31, 8, 0, 0));
    CChannel ch;
    readyChannel(ch, 0);
    ch.m_nChannelState = CHANNEL_READY;
    // A failed stream counts as passing: it is retried, with no refusal and no disk fault.
    kwnet_fake::setDefault("startRecord", KW_NET_ERR_STREAM_FAILED);
    EXPECT_FALSE(ch.StartRecord());
    EXPECT_EQ(ch.m_note, tessly::ChannelNote::retrying);
    EXPECT_FALSE(ch.HasDiskFault());
    EXPECT_FALSE(ch.IsStartRefused());
    EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_READY);
}

TEST_F(ChannelLogged, a_refused_start_shows_the_error_state_and_says_why_seldom) {
    // A stream that cannot be recorded shows the error state; a disk that refuses the file keeps
    // the channel's state (the connection is fine) and shows the disk fault beside it.
    struct Case {
        int code;
        const char* reason;
        ChannelState state;
        bool diskFault;
    };
    // The format and no-video codes put the channel OFFLINE. A file the disk cannot create keeps
    // it READY and sets the disk fault.
    const Case cases[] = {
        {KW_NET_ERR_FORMAT, "the stream cannot be recorded: its picture size or format",
         CHANNEL_OFFLINE, false},
        {KW_NET_ERR_UNSUPPORTED, "the stream cannot be recorded: it has no video", CHANNEL_OFFLINE,
         false},
        {KW_NET_ERR_FILE, "the recording disk D:\\ refuses its file: it cannot be created",
         CHANNEL_READY, true},
    };
    for (const Case& c : cases) {
        // Reset per row so each row's call count starts at zero.
        kwnet_fake::reset();
        clock_.clock().set(at(2015, 1, 31, 8, 0, 0));
        CChannel ch;
        readyChannel(ch, 0);
        ch.m_nChannelState = CHANNEL_READY;
        // Log files stay across rows of this test, so only the lines added by this row are
        // counted.
        const int before = logLinesWith(program_, c.reason);
        kwnet_fake::setDefault("startRecord", c.code);
        // An hour of ticks, each asking when the channel allows it.
        for (int second = 0; second < 3600; ++second) {
            ch.StartRecord();
            EXPECT_EQ(ch.m_nChannelState.load(), c.state) << c.code;
            clock_.clock().advance(std::chrono::seconds(1));
        }
        EXPECT_TRUE(ch.IsStartRefused()) << c.code;
        EXPECT_EQ(ch.HasDiskFault(), c.diskFault) << c.code;
        EXPECT_EQ(ch.m_note, tessly::ChannelNote::failure) << c.code;
        // rfind at position 0 checks that the reason begins with the expected text.
        EXPECT_EQ(ch.m_strReason.rfind(c.reason, 0), 0u) << ch.m_strReason;
        EXPECT_LE(kwnet_fake::count("startRecord"), 70) << c.code;
        const int lines = logLinesWith(program_, c.reason) - before;
        EXPECT_GE(lines, 1) << c.code;
        EXPECT_LE(lines, 7) << c.code << ": once, then only at the 2nd, 4th, 8th... refusal";

        // The stream can be recorded again: the next allowed start records and clears it all.
        kwnet_fake::setDefault("startRecord", 0);
        bool recording = false;
        for (int second = 0; second <= kStartRetryMaxSeconds && !recording; ++second) {
            recording = ch.StartRecord();
            clock_.clock().advance(std::chrono::seconds(1));
        }
        EXPECT_TRUE(recording) << c.code;
        EXPECT_EQ(ch.m_nChannelState.load(), CHANNEL_RECORDING);
        EXPECT_FALSE(ch.IsStartRefused());
        EXPECT_FALSE(ch.HasDiskFault());
        EXPECT_EQ(ch.m_note, tessly::ChannelNote::none);
    }
}

TEST(RepeatedFailure, says_a_failure_once_again_when_its_reason_changes_and_seldom_while_it_lasts) {
    RepeatedFailure failure;
    std::vector<int> said;
    std::int64_t now = 1000;
    // One failure per second for 100 seconds.
    for (int n = 1; n <= 100; ++n, ++now) {
        if (failure.Note("busy", now)) said.push_back(n);
    }
    // Said only when the count is a power of two.
    EXPECT_EQ(said, (std::vector<int>{1, 2, 4, 8, 16, 32, 64}));
    // A new reason is said at once and restarts the count at 1.
    EXPECT_TRUE(failure.Note("refused", now)) << "a new reason is said at once";
    EXPECT_EQ(failure.Count(), 1);
    EXPECT_TRUE(failure.Note("refused", now + 1));
    EXPECT_FALSE(failure.Note("refused", now + 2));
    EXPECT_TRUE(failure.Note("refused", now + 3));
    EXPECT_FALSE(failure.Note("refused", now + 4));
    // Counts 5 and 6 are not powers of two, yet a full kRepeatedFailureLinePeriod after the last
    // line makes the sixth one said.
    EXPECT_TRUE(failure.Note("refused", now + 4 + kRepeatedFailureLinePeriod))
        << "and once an hour while it lasts";
    // Clear returns how many failures were noted since the last success, here 6.
    EXPECT_EQ(failure.Clear(), 6);
    EXPECT_TRUE(failure.Note("refused", now)) << "after a success the first failure is said";
}

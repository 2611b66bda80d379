// The calendar, the media file rules and the recording search over a recording tree on disk.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "player/core/calendar.h"
#include "player/core/media_files.h"
#include "player/core/recording_search.h"
#include "player/tests/test_files.h"
#include "tools/testsupport/temp_dir.h"

using lumbrel::test::wide;
using lumbrel::test::writeBytes;

namespace {

// ---- calendar ----

TEST(Calendar, january_2015_starts_on_a_thursday) {
    // January 2015 opens on a Thursday, and Thursday falls in cell 4 because Sunday is weekday 0
    // (see the February test). That leaves cells 0 to 3 for December 28 to 31, shown but disabled.
    const auto cells = CalendarCells(2015, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cells[i].number, 28 + i);
        EXPECT_FALSE(cells[i].enabled);
    }
    for (int i = 4; i < 35; ++i) {
        // Cell 4 holds day 1 and cell 34 holds day 31, so each day sits three cells after its own
        // number.
        EXPECT_EQ(cells[i].number, i - 3);
        EXPECT_TRUE(cells[i].enabled);
    }
    for (int i = 35; i < 42; ++i) {
        // January ends in cell 34, so cells 35 to 41 hold February 1 to 7. This shows the grid has
        // 42 cells, six weeks of seven, whatever the month needs.
        EXPECT_EQ(cells[i].number, i - 34);
        EXPECT_FALSE(cells[i].enabled);
    }
}

TEST(Calendar, days_in_february_follow_the_leap_year_rule) {
    // 2000 is divisible by 400, so it is a leap year. 1900 is divisible by 100 but not by 400, so
    // it is not. 2016 is divisible by 4 and 2015 is not.
    EXPECT_EQ(DaysInMonth(2000, 2), 29);
    EXPECT_EQ(DaysInMonth(1900, 2), 28);
    EXPECT_EQ(DaysInMonth(2016, 2), 29);
    EXPECT_EQ(DaysInMonth(2015, 2), 28);
    EXPECT_EQ(DaysInMonth(2015, 9), 30);
    EXPECT_EQ(DaysInMonth(2015, 12), 31);
}

TEST(Calendar, a_year_below_100_is_no_date_and_days_start_in_cell_0) {
    // A year below 100 and a month of 13 both give kInvalidDate rather than a weekday.
    EXPECT_EQ(GetFirstWeekday(1, 3, 1), kInvalidDate);
    EXPECT_EQ(GetFirstWeekday(2015, 13, 1), kInvalidDate);
    // For such a date the grid still fills, starting day 1 in cell 0. March has 31 days, so cell
    // 31 begins the next month and is disabled.
    const auto cells = CalendarCells(1, 3);
    EXPECT_EQ(cells[0].number, 1);
    EXPECT_TRUE(cells[0].enabled);
    EXPECT_EQ(cells[31].number, 1);
    EXPECT_FALSE(cells[31].enabled);
}

TEST(Calendar, a_month_starting_on_sunday_has_no_days_before_it) {
    // February 1, 2015 was a Sunday, so the 28 days fill cells 0 to 27 exactly and cell 28 starts
    // March.
    EXPECT_EQ(GetFirstWeekday(2015, 2, 1), 0);
    const auto cells = CalendarCells(2015, 2);
    EXPECT_EQ(cells[0].number, 1);
    EXPECT_EQ(cells[27].number, 28);
    EXPECT_EQ(cells[28].number, 1);
    EXPECT_FALSE(cells[28].enabled);
}

// ---- media files ----

TEST(MediaFiles, extensions_decide_what_is_media_whatever_their_case) {
    struct Case {
        const wchar_t* path;
        bool music;
        bool movie;
    };
    // Extensions match whatever their case, and only the last extension counts: a.mp3.txt is not
    // music. A dot in a folder name does not count. A bare .avi name is a movie, while a.av, a
    // prefix of avi, is not.
    const Case cases[] = {
        {L"D:\\a\\song.MP3", true, false}, {L"/x/film.MKV", false, true},
        {L"/x/083015.avi", false, true},   {L"notes.txt", false, false},
        {L"/x/noextension", false, false}, {L"/x.avi/noextension", false, false},
        {L"/x/a.mp3.txt", false, false},   {L"", false, false},
        {L"/x/.avi", false, true},         {L"/x/a.av", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsMediaFile(c.path, MUSIC_FILE_FILTER), c.music) << WideToUtf8(c.path);
        EXPECT_EQ(IsMediaFile(c.path, MOVIE_FILE_FILTER), c.movie) << WideToUtf8(c.path);
    }
    // An empty filter matches no file, even a movie.
    EXPECT_FALSE(IsMediaFile(L"a.avi", L""));
}

TEST(MediaFiles, a_long_name_shows_its_last_21_characters) {
    // A short name shows only the file name, without its folders.
    EXPECT_EQ(DisplayName(L"D:\\RecordFiles\\20150131\\IP_1-CH_00\\083015.avi"), L"083015.avi");
    // The file name abcdefghijklmnopqrstuvwxyz0.avi has 31 characters. Its last 21 are the 17 from
    // k to 0 plus the 4 of .avi.
    EXPECT_EQ(DisplayName(L"/v/abcdefghijklmnopqrstuvwxyz0.avi"), L"klmnopqrstuvwxyz0.avi");
    EXPECT_EQ(DisplayName(L"/v/abcdefghijklmnopqrstuvwxyz0.avi").size(), kMaxDisplayChars);
}

TEST(MediaFiles, a_scanned_folder_lists_subfolder_files_where_the_subfolder_comes) {
    testsupport::TempDir dir;
    // writeBytes makes the parent folders, so b/y/z.mkv also creates b and b/y.
    for (const char* f : {"a.avi", "c.avi", "b/x.mp3", "b/y/z.mkv", "d.txt"}) {
        writeBytes(dir.path() / f, "");
    }
    // The link points back at the root. It is listed as one entry, loop, and not descended into,
    // so the scan ends.
    std::filesystem::create_directory_symlink(dir.path(), dir.path() / "loop");
    std::vector<std::wstring> files;
    ScanFolder(wide(dir.path()), files);
    const std::wstring root = wide(dir.path());
    // Entries come in name order, and the contents of b stand where b would. The folders
    // themselves are not listed, and d.txt is kept because the scan applies no filter.
    const std::vector<std::wstring> expected = {root + L"/a.avi",     root + L"/b/x.mp3",
                                                root + L"/b/y/z.mkv", root + L"/c.avi",
                                                root + L"/d.txt",     root + L"/loop"};
    EXPECT_EQ(files, expected);
}

// ---- recording search ----

// A suite with drives D:, E: and F: mapped and a recording tree on D: and E:.
class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drive letters map to folders of the suite. Each mapped folder gets a .drive file beside
        // it.
        writeBytes(suite_.path() / "config/drives.ini",
                   "[Drives]\nD=disks/D\nE=disks/E\n"
                   "F=disks/F\n");
        for (const char* d : {"D", "E", "F"})
            writeBytes(suite_.path() / "disks" / d / ".drive", "");
        // Platform paths now resolve inside this temporary suite. TearDown clears the setting so
        // that later tests do not see a deleted folder.
        platform::setSuiteDir(suite_.path());
    }
    void TearDown() override { platform::setSuiteDir({}); }

    void touch(const std::string& relative) { writeBytes(suite_.path() / relative, "x"); }

    // Each callback call is kept as one batch, in the order handed over. The cancel flag is never
    // set here.
    std::vector<std::pair<int, std::vector<std::wstring>>> search(const SearchRequest& request) {
        std::vector<std::pair<int, std::vector<std::wstring>>> batches;
        std::atomic<bool> cancel{false};
        SearchRecordings(
            request,
            [&](int kind, std::vector<std::wstring> paths) {
                batches.emplace_back(kind, std::move(paths));
            },
            cancel);
        return batches;
    }

    // Every request asks for January 31, 2015 for the same device. The three folder paths end in a
    // separator.
    SearchRequest request(unsigned kinds) {
        SearchRequest r;
        r.year = 2015;
        r.month = 1;
        r.day = 31;
        r.kinds = kinds;
        r.hasDevice = true;
        r.deviceKey = L"192.168.1.10";
        r.deviceName = L"Hall";
        r.backPath = wide(suite_.path() / "backup") + L"/";
        r.recordPath = wide(suite_.path() / "record") + L"/";
        r.alarmPath = wide(suite_.path() / "alarm") + L"/";
        // Only drives flagged 1 are searched, in list order: D, then E. F is skipped.
        r.disks = {{1, L"D:\\"}, {0, L"F:\\"}, {1, L"E:\\"}};
        return r;
    }

    testsupport::TempDir suite_;
};

TEST_F(SearchTest, scheduled_search_lists_channel_0_of_the_day_on_each_flagged_drive) {
    const std::string day = "disks/D/RecordFiles/20150131/";
    touch(day + "IP_192.168.1.10-CH_00/083015.avi");
    touch(day + "IP_192.168.1.10-CH_00/080000.avi");
    // Only files directly inside the channel folder are listed.
    touch(day + "IP_192.168.1.10-CH_00/sub/inner.avi");  // one level only
    touch(day + "IP_192.168.1.10-CH_01/083015.avi");     // channel 1 is not looked at
    touch(day + "IP_192.168.1.11-CH_00/083015.avi");     // another device
    touch("disks/D/RecordFiles/20150130/IP_192.168.1.10-CH_00/083015.avi");  // another day
    touch("disks/E/RecordFiles/20150131/IP_192.168.1.10-CH_00/120000.avi");
    touch("disks/F/RecordFiles/20150131/IP_192.168.1.10-CH_00/130000.avi");  // not flagged

    const auto batches = search(request(SearchKindMask(2)));
    // There is one batch per flagged drive, D and then E. F holds a matching file but is not
    // flagged.
    ASSERT_EQ(batches.size(), 2u);
    // Paths come back in drive-letter form, not as suite folders, and in name order: 080000 before
    // 083015.
    const std::wstring folder = L"D:\\RecordFiles\\20150131\\IP_192.168.1.10-CH_00\\";
    EXPECT_EQ(batches[0].first, PLAYLIST_PLAN);
    EXPECT_EQ(batches[0].second,
              (std::vector<std::wstring>{folder + L"080000.avi", folder + L"083015.avi"}));
    EXPECT_EQ(batches[1].second,
              (std::vector<std::wstring>{
                  L"E:\\RecordFiles\\20150131\\IP_192.168.1.10-CH_00\\120000.avi"}));
}

TEST_F(SearchTest, manual_search_lists_backup_then_record_files_with_date_and_device_name) {
    touch("backup/Hall_20150131_1.avi");
    touch("backup/Hall_20150131_2.avi");
    touch("backup/Gate_20150131_1.avi");  // another device
    touch("backup/Hall_20150130_1.avi");  // another day
    touch("record/20150131-Hall-a.avi");
    touch("record/20150131-Hall-b.avi");
    touch("record/20150131-Hall-c.avi");
    touch("record/20150131-Hall-dir/x.avi");  // a folder is passed over
    // One batch comes from the backup folder (device_date_n names) and one from the record folder
    // (date-device-x names).
    const auto batches = search(request(SearchKindMask(1)));
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].first, PLAYLIST_RECORD);
    EXPECT_EQ(batches[1].first, PLAYLIST_RECORD);
    ASSERT_EQ(batches[0].second.size(), 2u);
    // Backup paths are the folder as given plus the file name, with forward slashes.
    EXPECT_EQ(batches[0].second[0], wide(suite_.path()) + L"/backup/Hall_20150131_1.avi");
    EXPECT_EQ(batches[1].second.size(), 3u);
}

TEST_F(SearchTest, alarm_search_lists_the_alarm_folder_only) {
    touch("alarm/Hall20150131.avi");
    touch("backup/Hall20150131.avi");
    // The same name in backup is not picked up by the alarm search.
    const auto batches = search(request(SearchKindMask(3)));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].first, PLAYLIST_ALARM);
    EXPECT_EQ(batches[0].second.size(), 1u);
}

TEST_F(SearchTest, all_kinds_come_in_the_order_manual_scheduled_alarm) {
    // With no files at all there are still five batches: backup and record, one per flagged drive,
    // then alarm. Empty batches are handed over too.
    const auto batches = search(request(SearchKindMask(0)));
    std::vector<int> kinds;
    for (const auto& b : batches) kinds.push_back(b.first);
    EXPECT_EQ(kinds, (std::vector<int>{PLAYLIST_RECORD, PLAYLIST_RECORD, PLAYLIST_PLAN,
                                       PLAYLIST_PLAN, PLAYLIST_ALARM}));
}

TEST_F(SearchTest, nothing_is_listed_without_a_device_or_a_kind) {
    touch("alarm/Hall20150131.avi");
    SearchRequest r = request(SearchKindMask(0));
    r.hasDevice = false;
    EXPECT_TRUE(search(r).empty());
    // Mask -1 selects no kind, so no batch comes back.
    EXPECT_TRUE(search(request(SearchKindMask(-1))).empty());
}

TEST_F(SearchTest, an_empty_device_name_matches_every_file_of_the_day) {
    touch("alarm/Gate20150131.avi");
    touch("alarm/Hall20150131.avi");
    SearchRequest r = request(SearchKindMask(3));
    // An empty name matches both Gate and Hall files of the day.
    r.deviceName.clear();
    EXPECT_EQ(search(r)[0].second.size(), 2u);
}

TEST_F(SearchTest, day_31_kept_from_january_finds_nothing_in_february) {
    touch("alarm/Hall20150228.avi");
    touch("disks/D/RecordFiles/20150228/IP_192.168.1.10-CH_00/083015.avi");
    SearchRequest r = request(SearchKindMask(0));
    // Day 31 with month 2 is no valid date. Any batch handed over is empty, even though files of
    // February 28 exist.
    r.month = 2;
    for (const auto& batch : search(r)) EXPECT_TRUE(batch.second.empty());
}

TEST_F(SearchTest, empty_or_missing_folders_list_nothing) {
    SearchRequest r = request(SearchKindMask(0));
    r.backPath.clear();
    // Empty folder paths and a missing folder each give empty results, not a failure.
    r.recordPath = L"/nonexistent/folder/";
    r.alarmPath.clear();
    for (const auto& batch : search(r)) EXPECT_TRUE(batch.second.empty());
}

TEST_F(SearchTest, a_device_key_that_could_leave_the_tree_is_refused) {
    touch("disks/D/RecordFiles/x/083015.avi");
    SearchRequest r = request(SearchKindMask(2));
    // The key would turn the channel folder into a path outside the date folder, reaching
    // RecordFiles/x. No batch at all is handed over.
    r.deviceKey = L"..\\..\\x";
    EXPECT_TRUE(search(r).empty());
}

TEST_F(SearchTest, a_cancelled_search_hands_over_nothing_more) {
    // The flag is already set, so the callback is never called.
    std::atomic<bool> cancel{true};
    int batches = 0;
    SearchRecordings(
        request(SearchKindMask(0)), [&](int, std::vector<std::wstring>) { ++batches; }, cancel);
    EXPECT_EQ(batches, 0);
}

TEST(SearchText, date_and_folder_follow_the_recording_tree) {
    EXPECT_EQ(DateText(2015, 1, 31), L"20150131");
    // The year is padded to four digits: 987 becomes 0987.
    EXPECT_EQ(DateText(987, 12, 5), L"09871205");
    // The scheduled folder always ends in channel 00.
    EXPECT_EQ(ScheduledFolder(L"D:\\", L"20150131", L"192.168.1.10"),
              L"D:\\RecordFiles\\20150131\\IP_192.168.1.10-CH_00");
}

}  // namespace

/*
 * Tests CDiskManager and the CDiskObject list format against a TempSuite that maps drive letters
 * to folders and marks each present drive with a marker file. Each test builds a manager and calls
 * EnumDisks to learn the present drives. SelectDisk, LoadDiskCfg and SaveDiskCfg then mark the
 * chosen drives and keep them in a binary file under the suite's LogFile folder. The stored form
 * is a two-byte little-endian count, or 0xFFFF followed by a four-byte count, then 12-byte
 * records: a four-byte flag and the root as four UTF-16 units. FakeSpace tables replace the
 * free-space and capacity lookups, so the room rules are checked with exact byte counts.
 */
#include "server/core/disk_manager.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "server/app_state.h"
#include "tools/testsupport/temp_suite.h"

namespace {

// One GiB in bytes; the room cases and the GetFreeSpaceGB checks both convert with it.
constexpr std::uint64_t kGiB = 1ULL << 30;
// A small step used to sit just above or just below a room threshold.
constexpr std::uint64_t kCluster = 4096;

// Each integer is narrowed to char, so 0xFF stores the byte 0xFF even where char is signed.
std::string bytesOf(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// A free-space source answering from a table; a root that is not in it fails.
struct FakeSpace {
    // Free bytes per root, matched exactly as written, e.g. L"D:\\".
    std::map<std::wstring, std::uint64_t> free;
    // The returned function captures this, so the FakeSpace must outlive every call the manager
    // makes through it. Each test declares it before the manager, so it is destroyed after the
    // manager. A root missing from the table yields nullopt, just as a failed system query does.
    CDiskManager::FreeSpaceSource source() {
        return [this](const std::wstring& root) -> std::optional<std::uint64_t> {
            const auto it = free.find(root);
            if (it == free.end()) return std::nullopt;
            return it->second;
        };
    }
};

// The manager is given this backslash path; the tests read the saved file back at VELMO/LogFile
// under the suite root.
std::wstring diskCfg(const testsupport::TempSuite& suite) {
    return suite.programDir() + L"LogFile\\diskCfg.ini";
}

std::string fileBytes(const std::filesystem::path& p) { return *platform::readFile(p.string()); }

// Reads only the first n entries of the array, where n is the count GetSelectedDisks returns.
std::vector<std::wstring> selectedRoots(CDiskManager& m) {
    DiskArray out;
    const int n = m.GetSelectedDisks(out);
    std::vector<std::wstring> roots;
    for (int i = 0; i < n; ++i) roots.push_back(out[static_cast<std::size_t>(i)].szRoot);
    return roots;
}

// C is left out of the list, and the other drives keep their letter order. A freshly listed drive
// is unchosen (flag 0). The saved file is 2 + 3 * 12 = 38 bytes: the count, then one 12-byte
// record per listed drive.
TEST(DiskManager, lists_every_drive_but_c_and_stores_each_in_the_file) {
    testsupport::TempSuite suite({'A', 'C', 'D', 'E'});
    CDiskManager m;
    DiskArray disks;
    ASSERT_EQ(m.EnumDisks(disks), 3);
    EXPECT_EQ(disks[0].szRoot, L"A:\\");
    EXPECT_EQ(disks[1].szRoot, L"D:\\");
    EXPECT_EQ(disks[2].szRoot, L"E:\\");
    EXPECT_EQ(disks[1].nFlag, 0);
    ASSERT_TRUE(m.SaveDiskCfg(diskCfg(suite)));
    EXPECT_EQ(fileBytes(suite.root() / "VELMO/LogFile/diskCfg.ini").size(), 2u + 3u * 12u);
}

// With D unchosen and E chosen, the file holds the count 2 in two bytes, then D with flag 0, then
// E with flag 1. Each root is the letter, ':', '\\' and a terminator, as little-endian UTF-16
// units.
TEST(DiskManager, writes_the_disk_file_byte_for_byte) {
    testsupport::TempSuite suite({'D', 'E'});
    CDiskManager m;
    DiskArray disks;
    m.EnumDisks(disks);
    ASSERT_TRUE(m.SelectDisk(L"E:\\"));
    ASSERT_TRUE(m.SaveDiskCfg(diskCfg(suite)));
    const std::string expected = bytesOf({2, 0,                                       //
                                          0, 0, 0, 0, 'D', 0, ':', 0, '\\', 0, 0, 0,  //
                                          1, 0, 0, 0, 'E', 0, ':', 0, '\\', 0, 0, 0});
    EXPECT_EQ(fileBytes(suite.root() / "VELMO/LogFile/diskCfg.ini"), expected);
}

// A count of 70000 does not fit in two bytes, so the file writes 0xFFFF and then 70000 =
// 0x00011170 as the four bytes 70 11 01 00. The total size is 2 + 4 + 70000 * 12, and reading the
// bytes back restores every record.
TEST(DiskManager, escapes_a_count_of_65535_or_more) {
    std::vector<__DiskInfo> many(70000, __DiskInfo{1, L"D:\\"});
    const std::string bytes = CDiskObject::SerializeDiskList(many);
    ASSERT_EQ(bytes.size(), 2u + 4u + 70000u * 12u);
    EXPECT_EQ(bytes.substr(0, 6), bytesOf({0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}));
    std::vector<__DiskInfo> back;
    EXPECT_TRUE(CDiskObject::SerializeDiskList(bytes, back));
    EXPECT_EQ(back.size(), 70000u);
}

// The result says whether the data held all that its count promised. When the data is cut short,
// the result is false, but every complete record before the cut is still returned. Records past
// the count are ignored and the result stays true. Empty input is a valid empty list. A root that
// is not valid UTF-16 is kept as an empty string, not rejected.
TEST(DiskManager, reads_only_whole_records_of_a_short_or_damaged_file) {
    const std::string d = bytesOf({1, 0, 0, 0, 'D', 0, ':', 0, '\\', 0, 0, 0});
    const std::string e = bytesOf({1, 0, 0, 0, 'E', 0, ':', 0, '\\', 0, 0, 0});
    struct Case {
        const char* name;
        std::string bytes;
        bool whole;
        std::vector<std::wstring> roots;
    };
    const std::vector<Case> cases = {
        {"empty", "", true, {}},
        {"one byte", bytesOf({2}), false, {}},
        {"count only", bytesOf({2, 0}), false, {}},
        {"count 2, one record", bytesOf({2, 0}) + d, false, {L"D:\\"}},
        {"count 2, a record and a half", bytesOf({2, 0}) + d + e.substr(0, 7), false, {L"D:\\"}},
        {"count 1, two records", bytesOf({1, 0}) + d + e, true, {L"D:\\"}},
        {"escape without its count", bytesOf({0xFF, 0xFF, 1}), false, {}},
        {"escape, huge count", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + e, false, {L"E:\\"}},
        {"bad utf-16 root",
         bytesOf({1, 0, 1, 0, 0, 0, 0x00, 0xD8, ':', 0, '\\', 0, 0, 0}),
         true,
         {L""}},
    };
    for (const Case& c : cases) {
        std::vector<__DiskInfo> out;
        EXPECT_EQ(CDiskObject::SerializeDiskList(c.bytes, out), c.whole) << c.name;
        std::vector<std::wstring> roots;
        for (const auto& r : out) roots.push_back(r.szRoot);
        EXPECT_EQ(roots, c.roots) << c.name;
    }
}

// Loading only sets marks. D becomes chosen from the file, and F stays chosen from SelectDisk
// although the file never names it. E's stored zero changes nothing, and G is skipped because it
// is not present. The byte after the third record is ignored.
TEST(DiskManager, loads_the_marks_of_present_drives_and_never_clears_one) {
    testsupport::TempSuite suite({'D', 'E', 'F'});
    std::filesystem::create_directories(suite.root() / "VELMO/LogFile");
    // D and G chosen, E stored unchosen; the file claims three records but holds a bit more.
    std::ofstream(suite.root() / "VELMO/LogFile/diskCfg.ini", std::ios::binary)
        << bytesOf({3, 0, 1, 0, 0,   0, 'D', 0, ':',  0, '\\', 0, 0, 0,  //
                    0, 0, 0, 0, 'E', 0, ':', 0, '\\', 0, 0,    0,        //
                    1, 0, 0, 0, 'G', 0, ':', 0, '\\', 0, 0,    0, 7});
    CDiskManager m;
    DiskArray disks;
    m.EnumDisks(disks);
    m.SelectDisk(L"F:\\");
    m.LoadDiskCfg(diskCfg(suite));
    EXPECT_EQ(selectedRoots(m), (std::vector<std::wstring>{L"D:\\", L"F:\\"}));
}

TEST(DiskManager, a_drive_chosen_in_the_file_but_absent_now_is_no_recording_disk) {
    testsupport::TempSuite suite({'D', 'E'});
    {
        CDiskManager m;
        DiskArray disks;
        m.EnumDisks(disks);
        m.SelectDisk(L"D:\\");
        ASSERT_TRUE(m.SaveDiskCfg(diskCfg(suite)));
    }
    // Removing the marker is what makes the suite report D as absent.
    std::filesystem::remove(suite.drive('D') / platform::kDriveMarker);
    CDiskManager m;
    DiskArray disks;
    ASSERT_EQ(m.EnumDisks(disks), 1);
    m.LoadDiskCfg(diskCfg(suite));
    EXPECT_TRUE(selectedRoots(m).empty());
    // Still chosen: a save while it is away keeps it in the file, and it is waited for.
    DiskArray missing;
    // The absent drive is still chosen, so GetMissingDisks reports it even though GetSelectedDisks
    // does not.
    ASSERT_EQ(m.GetMissingDisks(missing), 1);
    EXPECT_EQ(missing[0].szRoot, L"D:\\");
    // The save writes the present drives first and then the missing chosen ones, so D keeps flag 1
    // in the file while it is away.
    ASSERT_TRUE(m.SaveDiskCfg(diskCfg(suite)));
    std::vector<__DiskInfo> saved;
    ASSERT_TRUE(CDiskObject::SerializeDiskList(
        fileBytes(suite.root() / "VELMO/LogFile/diskCfg.ini"), saved));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].szRoot, L"E:\\");
    EXPECT_EQ(saved[0].nFlag, 0);
    EXPECT_EQ(saved[1].szRoot, L"D:\\");
    EXPECT_EQ(saved[1].nFlag, 1);
    // Back: it is a recording disk again, without a new load.
    std::ofstream(suite.drive('D') / platform::kDriveMarker);
    // Recreating the marker is enough: without a new EnumDisks or LoadDiskCfg, GetSelectedDisks
    // returns D again and the missing list is empty.
    EXPECT_EQ(selectedRoots(m), std::vector<std::wstring>{L"D:\\"});
    EXPECT_EQ(m.GetMissingDisks(missing), 0);
}

// The test makes the folder first. Loading a file that does not exist then creates it with no
// bytes and selects nothing.
TEST(DiskManager, a_missing_file_is_created_empty_and_chooses_nothing) {
    testsupport::TempSuite suite({'D'});
    std::filesystem::create_directories(suite.root() / "VELMO/LogFile");
    CDiskManager m;
    DiskArray disks;
    m.EnumDisks(disks);
    m.LoadDiskCfg(diskCfg(suite));
    EXPECT_TRUE(selectedRoots(m).empty());
    EXPECT_EQ(fileBytes(suite.root() / "VELMO/LogFile/diskCfg.ini"), "");
}

// The first save creates the LogFile folder itself. After F disappears, the second save writes 2 +
// 2 * 12 = 26 bytes, so the file is replaced rather than appended to.
TEST(DiskManager, saving_creates_the_log_folder_and_replaces_the_whole_file) {
    testsupport::TempSuite suite({'D', 'E', 'F'});
    CDiskManager m;
    DiskArray disks;
    m.EnumDisks(disks);
    ASSERT_TRUE(m.SaveDiskCfg(diskCfg(suite)));
    std::filesystem::remove(suite.drive('F') / platform::kDriveMarker);
    m.EnumDisks(disks);
    ASSERT_TRUE(m.SaveDiskCfg(diskCfg(suite)));
    EXPECT_EQ(fileBytes(suite.root() / "VELMO/LogFile/diskCfg.ini").size(), 26u);
    // No temporary file stays behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(suite.root() / "VELMO/LogFile")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(DiskManager, a_save_that_cannot_write_reports_failure_with_a_line) {
    testsupport::TempSuite suite({'D'});
    suite.enableLog();
    // LogFile is a file, so no folder can be made for the disk file.
    std::ofstream(suite.root() / "VELMO/LogFile") << "x";
    CDiskManager m;
    DiskArray disks;
    m.EnumDisks(disks);
    // The save returns false and writes the quoted line to the log enabled above.
    EXPECT_FALSE(m.SaveDiskCfg(diskCfg(suite)));
    EXPECT_NE(suite.logText().find("Write Disk info failed"), std::string::npos);
}

// The same bytes as the capacity of a drive: one without room even when empty never has any.
TEST(DiskManager, room_rule_needs_more_than_the_minimum_and_so_does_the_capacity) {
    // Both sources read the same table, so each case sets free space and capacity together.
    // HasRoom needs free bytes strictly above the minimum, and the minimum is raised to at least
    // 1024 MB. At 1024 MB, exactly 1 GiB is no room, but 1 GiB plus 4096 bytes is.
    testsupport::TempSuite suite({'D'});
    FakeSpace space;
    CDiskManager m;
    m.SetFreeSpaceSource(space.source());
    m.SetCapacitySource(space.source());
    struct Case {
        int minMB;
        std::optional<std::uint64_t> freeBytes;
        bool room;
    };
    // Worked numbers: 1536 MB is 1.5 GiB, so 1.5 GiB plus 4096 bytes has room. At 2048 MB, 2 GiB
    // free has none and 3 GiB has room. 300 MiB is far below the floor.
    const std::vector<Case> cases = {
        {1024, kGiB, false},
        {1024, kGiB + kCluster, true},
        {1024, kGiB - kCluster, false},
        {500, kGiB, false},  // the minimum never goes below 1024 MB
        {2048, 2 * kGiB, false},
        {2048, 3 * kGiB, true},
        {1536, kGiB + kGiB / 2 + kCluster, true},
        {1024, 300ULL << 20, false},
        {1024, std::nullopt, false},  // a failed query is no room, but no proof of none ever
    };
    for (const Case& c : cases) {
        m.SetMinFreeMB(c.minMB);
        // A case without a value erases the entry so that the lookup fails.
        if (c.freeBytes) {
            space.free[L"D:\\"] = *c.freeBytes;
        } else {
            space.free.erase(L"D:\\");
        }
        // NeverHasRoom holds only when the capacity is known and still fails the same rule.
        EXPECT_EQ(m.HasRoom(L"D:\\"), c.room) << c.minMB << " MB, " << c.freeBytes.value_or(0);
        EXPECT_EQ(m.NeverHasRoom(L"D:\\"), c.freeBytes && !c.room)
            << c.minMB << " MB, " << c.freeBytes.value_or(0);
    }
}

// A failed query gives 0.0 GB, not a value left over from the drive asked before, and the log
// names the root that failed. 100 GiB comes back as exactly 100.0 because the divisor is 2^30.
TEST(DiskManager, a_failed_query_never_reports_another_drives_space) {
    testsupport::TempSuite suite({'D', 'E'});
    suite.enableLog();
    FakeSpace space;
    space.free[L"D:\\"] = 100 * kGiB;
    CDiskManager m;
    m.SetFreeSpaceSource(space.source());
    EXPECT_DOUBLE_EQ(m.GetFreeSpaceGB(L"D:\\"), 100.0);
    EXPECT_DOUBLE_EQ(m.GetFreeSpaceGB(L"E:\\"), 0.0);
    EXPECT_NE(suite.logText().find("GetDiskFreeSpace failed: E:\\"), std::string::npos);
}

// Without a fake source, the manager asks the platform about the folder the suite maps D to. The 1
// GB tolerance absorbs changes in free space between the two queries. A letter the suite does not
// map gives 0.0.
TEST(DiskManager, real_free_space_comes_from_the_mapped_folder) {
    testsupport::TempSuite suite({'D'});
    CDiskManager m;
    const auto bytes = platform::freeBytes(suite.drive('D').string());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NEAR(m.GetFreeSpaceGB(L"D:\\"), static_cast<double>(*bytes) / kGiB, 1.0);
    EXPECT_DOUBLE_EQ(m.GetFreeSpaceGB(L"Q:\\"), 0.0);
}

// FindNextDisk keeps the current disk when it has room. Otherwise it walks the chosen disks after
// the current one in order and wraps to the start. On success it also sets the application's
// current disk, in both wide and UTF-8 form. low is half a GiB, under the 1024 MB floor, so such a
// disk never has room; lots is 50 GiB.
TEST(DiskManager, find_next_disk_takes_the_next_with_room_and_wraps) {
    testsupport::TempSuite suite({'D', 'E', 'F'});
    struct Case {
        const char* name;
        std::vector<std::wstring> chosen;
        std::wstring current;
        std::map<std::wstring, std::uint64_t> free;
        bool found;
        std::wstring next;
    };
    const std::uint64_t low = kGiB / 2;
    const std::uint64_t lots = 50 * kGiB;
    const std::vector<Case> cases = {
        {"next after current",
         {L"D:\\", L"E:\\", L"F:\\"},
         L"E:\\",
         {{L"D:\\", lots}, {L"E:\\", low}, {L"F:\\", lots}},
         true,
         L"F:\\"},
        {"wraps to the start",
         {L"D:\\", L"E:\\", L"F:\\"},
         L"E:\\",
         {{L"D:\\", lots}, {L"E:\\", low}, {L"F:\\", low}},
         true,
         L"D:\\"},
        {"none with room",
         {L"D:\\", L"E:\\", L"F:\\"},
         L"E:\\",
         {{L"D:\\", low}, {L"E:\\", low}, {L"F:\\", low}},
         false,
         L"E:\\"},
        {"two disks wrap",
         {L"D:\\", L"E:\\"},
         L"E:\\",
         {{L"D:\\", lots}, {L"E:\\", low}},
         true,
         L"D:\\"},
        {"current first",
         {L"D:\\", L"E:\\"},
         L"D:\\",
         {{L"D:\\", lots}, {L"E:\\", lots}},
         true,
         L"D:\\"},
        {"current not chosen",
         {L"D:\\", L"F:\\"},
         L"E:\\",
         {{L"D:\\", lots}, {L"F:\\", lots}},
         false,
         L"E:\\"},
    };
    // Each case gets a new table and manager so that selections do not carry over. The
    // application's current disk is global and is reset by SetCurDisk.
    for (const Case& c : cases) {
        FakeSpace space;
        space.free = c.free;
        CDiskManager m;
        m.SetFreeSpaceSource(space.source());
        DiskArray disks;
        m.EnumDisks(disks);
        for (const auto& root : c.chosen) m.SelectDisk(root);
        theApp.SetCurDisk(c.current);
        std::wstring next;
        EXPECT_EQ(m.FindNextDisk(c.current, next), c.found) << c.name;
        // When nothing is found, the current disk stays unchanged and next is not checked. This
        // includes the case where the current disk is not chosen but others have room.
        EXPECT_EQ(theApp.GetCurDisk(), c.next) << c.name;
        if (c.found) {
            EXPECT_EQ(next, c.next) << c.name;
            EXPECT_EQ(theApp.GetCurDiskA(), WideToUtf8(c.next)) << c.name;
        }
    }
}

// Matching is exact. A lowercase letter is refused, a drive that was never listed cannot be
// selected, and unselecting it returns false.
TEST(DiskManager, select_and_unselect_match_the_root_exactly) {
    testsupport::TempSuite suite({'D'});
    CDiskManager m;
    DiskArray disks;
    m.EnumDisks(disks);
    EXPECT_FALSE(m.SelectDisk(L"d:\\"));
    EXPECT_FALSE(m.SelectDisk(L"E:\\"));
    EXPECT_TRUE(m.SelectDisk(L"D:\\"));
    EXPECT_EQ(selectedRoots(m).size(), 1u);
    EXPECT_TRUE(m.UnselectDisk(L"D:\\"));
    EXPECT_FALSE(m.UnselectDisk(L"E:\\"));
    EXPECT_TRUE(selectedRoots(m).empty());
}

}  // namespace

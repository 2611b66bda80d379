// The readers of files other programs write: the local configuration database, the server's disk
// file and the suite's device list.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "player/core/device_list.h"
#include "player/core/local_config_store.h"
#include "player/core/recording_disks.h"
#include "player/tests/test_files.h"
#include "tools/testsupport/temp_dir.h"

using lumbrel::test::putLE;
using lumbrel::test::wide;
using lumbrel::test::writeBytes;

namespace {

// ---- local configuration database ----

class LocalConfigTest : public ::testing::Test {
protected:
    // Routes the store's messages into the scripted prompt so tests can read which texts were
    // shown.
    void SetUp() override { platform::setPrompt(prompt_); }
    // Unhooks the prompt so no later test records into this fixture's prompt.
    void TearDown() override { platform::setPrompt(nullptr); }

    // Each call opens the test database, runs one SQL batch and closes it when db leaves scope, so
    // successive calls build the database up.
    void makeDb(const char* sql) {
        CppSQLite3DB db;
        db.open(dbPath().c_str(), true);
        db.execDML(sql);
    }
    std::string dbPath() const { return (dir_.path() / "oxa.db").string(); }

    // What the main window does at start: defaults, open, read, close.
    LocalConfigPaths readAsWindow(int* result = nullptr) {
        // Defaults are set only after Open succeeds, so a store that cannot open leaves
        // default-constructed paths.
        LocalConfigPaths paths;
        CLocalConfigStore store;
        if (store.Open(wide(dbPath()))) {
            paths = LocalConfigPaths::Defaults();
            const int r = store.ReadLocalConfig(paths);
            // result keeps the caller's value when Open fails.
            if (result) *result = r;
            store.Close();
        }
        return paths;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<platform::ScriptedPrompt> prompt_ =
        std::make_shared<platform::ScriptedPrompt>();
};

// Column order matches the inserts: id, then picture, backup, recording and alarm folders.
constexpr char kTable[] =
    "create table t_LocalConfig (id integer, picfilepath text, backfilepath text, "
    "recordfilepath text, alarmrecordfilepath text);";

TEST_F(LocalConfigTest, reads_the_folders_of_the_first_row) {
    makeDb(kTable);
    makeDb(
        "insert into t_LocalConfig values (1, 'P:\\pic\\', 'E:\\备份\\', 'E:\\rec\\', "
        "'E:\\alarm\\'); insert into t_LocalConfig values (2, 'x', 'x', 'x', 'x');");
    int result = -1;
    const LocalConfigPaths paths = readAsWindow(&result);
    // Only the first row is read: result 1 marks a full read, and the second row's 'x' values
    // never appear.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(paths.szPicPath, L"P:\\pic\\");
    EXPECT_EQ(paths.szBackPath, L"E:\\备份\\");
    EXPECT_EQ(paths.szRecordPath, L"E:\\rec\\");
    EXPECT_EQ(paths.szAlarmPath, L"E:\\alarm\\");
    // A successful read shows no message.
    EXPECT_TRUE(prompt_->texts().empty());
}

TEST_F(LocalConfigTest, a_null_column_is_the_empty_text_not_the_default) {
    makeDb(kTable);
    makeDb("insert into t_LocalConfig values (1, 'p', 'b', NULL, 'a');");
    // A NULL recording column reads as L"" instead of the default recording folder.
    EXPECT_EQ(readAsWindow().szRecordPath, L"");
}

TEST_F(LocalConfigTest, an_empty_table_keeps_the_defaults) {
    makeDb(kTable);
    int result = -1;
    const LocalConfigPaths paths = readAsWindow(&result);
    // An empty table still gives result 1, with the defaults untouched.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(paths.szBackPath, LocalConfigPaths::Defaults().szBackPath);
    EXPECT_EQ(paths.szAlarmPath, LocalConfigPaths::Defaults().szAlarmPath);
}

TEST_F(LocalConfigTest, a_missing_column_keeps_the_columns_read_before_it) {
    makeDb(
        "create table t_LocalConfig (picfilepath text, backfilepath text);"
        "insert into t_LocalConfig values ('p', 'b');");
    int result = -1;
    const LocalConfigPaths paths = readAsWindow(&result);
    // With two columns the read returns 0, yet the picture and backup folders read before the
    // missing column stay set and the rest keep their defaults.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(paths.szPicPath, L"p");
    EXPECT_EQ(paths.szBackPath, L"b");
    EXPECT_EQ(paths.szRecordPath, LocalConfigPaths::Defaults().szRecordPath);
}

TEST_F(LocalConfigTest, a_missing_table_reads_nothing) {
    makeDb("create table other (x);");
    int result = -1;
    const LocalConfigPaths paths = readAsWindow(&result);
    // A missing table also returns 0 and changes no folder.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(paths.szRecordPath, LocalConfigPaths::Defaults().szRecordPath);
}

TEST_F(LocalConfigTest, an_overlong_folder_names_no_folder) {
    makeDb(kTable);
    const std::string longPath(300, 'x');
    makeDb(("insert into t_LocalConfig values (1, 'p', '" + longPath + "', 'r', 'a');").c_str());
    // A 300-character backup folder reads as empty text, not as a shortened path.
    EXPECT_EQ(readAsWindow().szBackPath, L"");
}

TEST_F(LocalConfigTest, a_missing_database_shows_the_message_once_and_gives_no_folders) {
    CLocalConfigStore store;
    // Open returns nullptr for a file that does not exist.
    EXPECT_EQ(store.Open(wide(dbPath())), nullptr);
    ASSERT_EQ(prompt_->texts().size(), 1u);
    EXPECT_EQ(prompt_->texts()[0], kNoDatabaseText);
    EXPECT_FALSE(std::filesystem::exists(dbPath()));  // never created by the player
    LocalConfigPaths paths;
    // Reading through a store that never opened returns 0.
    EXPECT_EQ(store.ReadLocalConfig(paths), 0);
}

TEST_F(LocalConfigTest, a_file_that_is_no_database_opens_nothing_and_shows_nothing) {
    writeBytes(dbPath(), std::string(4096, 'g'));
    LocalConfigPaths paths;
    CLocalConfigStore store;
    // Either outcome of Open is accepted here; any read then returns 0, and no message may appear.
    if (store.Open(wide(dbPath()))) {
        EXPECT_EQ(store.ReadLocalConfig(paths), 0);
    }
    EXPECT_TRUE(prompt_->texts().empty());
}

// ---- the server's disk file ----

// A disk file byte for byte as the server writes it: count, then flag and four UTF-16LE units.
std::string diskFile(std::initializer_list<std::pair<std::uint32_t, char>> drives) {
    // A two-byte count, then per record a four-byte flag and a root of four UTF-16LE units:
    // letter, colon, backslash and zero.
    std::string bytes;
    putLE(bytes, drives.size(), 2);
    for (const auto& [flag, letter] : drives) {
        putLE(bytes, flag, 4);
        bytes += std::string{letter, '\0', ':', '\0', '\\', '\0', '\0', '\0'};
    }
    return bytes;
}

std::vector<__DiskInfo> drives(std::initializer_list<const wchar_t*> roots) {
    std::vector<__DiskInfo> list;
    // Each drive starts unflagged with the given root.
    for (const wchar_t* root : roots) list.push_back({0, root});
    return list;
}

class DiskFileTest : public ::testing::Test {
protected:
    std::wstring path() const { return wide(dir_.path() / "diskCfg.ini"); }
    testsupport::TempDir dir_;
};

TEST_F(DiskFileTest, golden_bytes_of_the_server_flag_its_recording_drives) {
    constexpr char kGolden[] =
        "\x03\x00"
        "\x00\x00\x00\x00"
        "D\0:\0\\\0\0\0"
        "\x01\x00\x00\x00"
        "E\0:\0\\\0\0\0"
        "\x01\x00\x00\x00"
        "F\0:\0\\\0\0\0";
    const std::string golden(kGolden, sizeof kGolden - 1);
    // 2 count bytes plus 3 records of 4 + 8 bytes make 38.
    ASSERT_EQ(golden.size(), 38u);
    // The builder must match the server's bytes exactly so later tests can use it instead of
    // literal bytes.
    ASSERT_EQ(diskFile({{0, 'D'}, {1, 'E'}, {1, 'F'}}), golden);
    writeBytes(dir_.path() / "diskCfg.ini", golden);
    std::vector<__DiskInfo> disks = drives({L"D:\\", L"E:\\", L"F:\\", L"G:\\"});
    // Flags are copied onto listed drives whose root matches a stored record; G, not in the file,
    // keeps 0.
    ASSERT_TRUE(LoadDiskCfg(path(), disks));
    EXPECT_EQ(disks[0].nFlag, 0);
    EXPECT_EQ(disks[1].nFlag, 1);
    EXPECT_EQ(disks[2].nFlag, 1);
    EXPECT_EQ(disks[3].nFlag, 0);
    // Only flagged drives are returned, in the list's order.
    const auto selected = GetSelectedDisks(disks);
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0].szRoot, L"E:\\");
    EXPECT_EQ(selected[1].szRoot, L"F:\\");
}

TEST_F(DiskFileTest, drives_stored_but_absent_flag_nothing) {
    writeBytes(dir_.path() / "diskCfg.ini", diskFile({{0, 'D'}, {1, 'E'}}));
    std::vector<__DiskInfo> disks = drives({L"D:\\", L"F:\\"});
    ASSERT_TRUE(LoadDiskCfg(path(), disks));
    // E is flagged only in the file and D is stored with 0, so no listed drive ends up selected.
    EXPECT_TRUE(GetSelectedDisks(disks).empty());
}

TEST_F(DiskFileTest, a_missing_file_flags_nothing) {
    std::vector<__DiskInfo> disks = drives({L"D:\\"});
    EXPECT_FALSE(LoadDiskCfg(path(), disks));
    // The failed load leaves the existing flag at 0.
    EXPECT_EQ(disks[0].nFlag, 0);
}

TEST_F(DiskFileTest, damaged_files_give_their_whole_records_only) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t records;
    };
    const std::string two = diskFile({{1, 'D'}, {1, 'E'}});
    // Bytes 6 and 7 hold the first UTF-16 unit of the root, after 2 count bytes and 4 flag bytes.
    std::string badText = diskFile({{1, 'D'}});
    badText[6] = '\x00';
    badText[7] = '\xD8';  // a lone surrogate
    // The expected counts match reading every whole 12-byte record after the count, whatever the
    // count says: 26 bytes minus 3 leaves one whole record, counts of 9 and 1 still give the 2
    // present, and (1000 - 2) / 12 gives 83.
    const Case cases[] = {
        {"empty", "", 0},
        {"one byte", "\x05", 0},
        {"cut inside the second record", two.substr(0, two.size() - 3), 1},
        {"count says more than there is", std::string("\x09\x00", 2) + two.substr(2), 2},
        {"count says less than there is", std::string("\x01\x00", 2) + two.substr(2), 2},
        {"garbage", std::string(1000, '\xA5'), 83},
        {"root not valid text", badText, 1},
    };
    for (const Case& c : cases) {
        writeBytes(dir_.path() / "diskCfg.ini", c.bytes);
        std::vector<DiskCfgRecord> records;
        // None of the damaged files makes reading fail; a partial last record is dropped.
        EXPECT_TRUE(ReadDiskCfgRecords(path(), records)) << c.name;
        EXPECT_EQ(records.size(), c.records) << c.name;
        std::vector<__DiskInfo> disks = drives({L"D:\\", L"E:\\"});
        EXPECT_TRUE(LoadDiskCfg(path(), disks)) << c.name;
    }
    std::vector<DiskCfgRecord> records;
    writeBytes(dir_.path() / "diskCfg.ini", badText);
    ReadDiskCfgRecords(path(), records);
    // A root that is not valid text stays as an empty string, and its record is kept.
    EXPECT_EQ(records[0].szRoot, L"");
}

TEST(DiskList, lists_every_mapped_drive_but_c) {
    testsupport::TempDir suite;
    // Four letters are mapped to folders; only C, D and E get a .drive marker.
    writeBytes(suite.path() / "config/drives.ini",
               "[Drives]\nC=disks/C\nE=disks/E\nD=disks/D\n"
               "F=disks/F\n");
    for (const char* d : {"C", "D", "E"}) writeBytes(suite.path() / "disks" / d / ".drive", "");
    // F's folder exists, but without a marker it is not listed.
    std::filesystem::create_directories(suite.path() / "disks/F");  // not mounted, no marker
    platform::setSuiteDir(suite.path());
    const auto disks = EnumDiskRoots();
    // Reset before any assertion can return, so the suite folder never reaches other tests.
    platform::setSuiteDir({});
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].szRoot, L"D:\\");
    // D comes before E although the file lists E first, and C is left out despite its marker.
    EXPECT_EQ(disks[1].szRoot, L"E:\\");
    EXPECT_EQ(disks[0].nFlag, 0);
}

// ---- the device list ----

std::string deviceHeader(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                         const char* magic = "DHDR") {
    // 28 bytes: four magic bytes, 8 filler bytes, three little-endian counts and 4 more filler
    // bytes; the tests use them as 76-byte blocks, 72-byte blocks and records.
    std::string bytes(magic, 4);
    bytes += std::string(8, '\x11');
    putLE(bytes, a, 4);
    putLE(bytes, b, 4);
    putLE(bytes, c, 4);
    bytes += std::string(4, '\x22');
    return bytes;
}

std::string deviceRecord(const std::string& key, const std::string& name) {
    // Starts zero-filled with 12 filler bytes at the front; key and name are cut to their field
    // sizes, so shorter values stay zero-terminated.
    std::string record(kDeviceListRecordBytes, '\0');
    record.replace(0, 12, std::string(12, '\x33'));
    record.replace(kDeviceListKeyOffset, std::min(key.size(), kDeviceListKeyBytes), key);
    record.replace(kDeviceListNameOffset, std::min(name.size(), kDeviceListNameBytes), name);
    return record;
}

class DeviceListTest : public ::testing::Test {
protected:
    bool read(const std::string& bytes) {
        writeBytes(dir_.path() / "rgn_dev.bin", bytes);
        // Writes the bytes to rgn_dev.bin and returns whether ReadDeviceList read the whole file
        // into devices_.
        return ReadDeviceList(wide(dir_.path() / "rgn_dev.bin"), devices_);
    }
    testsupport::TempDir dir_;
    DeviceMap devices_;
};

TEST_F(DeviceListTest, reads_keys_and_names_past_the_skipped_blocks_in_key_order) {
    // Two 76-byte blocks and three 72-byte blocks lie between the header and the three records,
    // and the reader must skip them.
    std::string bytes = deviceHeader(2, 3, 3) + std::string(2 * 76 + 3 * 72, '\x7F');
    bytes += deviceRecord("192.168.1.20", "Gate") + deviceRecord("192.168.1.10", "Hall") +
             deviceRecord("10.0.0.5", "");
    ASSERT_TRUE(read(bytes));
    ASSERT_EQ(devices_.size(), 3u);
    auto it = devices_.begin();
    EXPECT_EQ(it->first, L"10.0.0.5");
    EXPECT_EQ(it->second.szName, L"");
    ++it;
    EXPECT_EQ(it->second.szKey, L"192.168.1.10");
    EXPECT_EQ(it->second.szName, L"Hall");
    EXPECT_EQ((++it)->second.szName, L"Gate");
}

TEST_F(DeviceListTest, no_first_blocks_still_gives_the_devices) {
    ASSERT_TRUE(read(deviceHeader(0, 0, 1) + deviceRecord("10.0.0.1", "Cam")));
    EXPECT_EQ(devices_.at(L"10.0.0.1").szName, L"Cam");
}

TEST_F(DeviceListTest, a_later_record_of_the_same_key_wins) {
    ASSERT_TRUE(read(deviceHeader(0, 0, 2) + deviceRecord("10.0.0.1", "Old") +
                     deviceRecord("10.0.0.1", "")));
    ASSERT_EQ(devices_.size(), 1u);
    EXPECT_EQ(devices_.at(L"10.0.0.1").szName, L"");
}

TEST_F(DeviceListTest, at_most_4096_first_blocks_are_skipped) {
    // The header claims 5000 blocks but only 4096 follow, so the record is found only if skipping
    // stops at 4096.
    ASSERT_TRUE(read(deviceHeader(5000, 0, 1) + std::string(4096 * 76, '\0') +
                     deviceRecord("10.0.0.9", "Nine")));
    EXPECT_EQ(devices_.at(L"10.0.0.9").szName, L"Nine");
}

TEST_F(DeviceListTest, fields_without_terminator_are_cut_to_their_limits) {
    ASSERT_TRUE(
        read(deviceHeader(0, 0, 1) + deviceRecord(std::string(192, '7'), std::string(68, 'n'))));
    ASSERT_EQ(devices_.size(), 1u);
    EXPECT_EQ(devices_.begin()->first.size(), kMaxDeviceKeyChars);
    EXPECT_EQ(devices_.begin()->second.szName.size(), kMaxDeviceNameChars);
}

TEST_F(DeviceListTest, damaged_files_keep_what_was_read_before_the_damage) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t devices;
        bool whole;
    };
    const std::string one = deviceRecord("10.0.0.1", "A");
    // A failed read keeps what came before the damage: with a record count of 0xFFFFFFFF the one
    // whole record survives and the 2 trailing bytes fail the read; a 20-byte header, wrong magic
    // or block counts beyond the file give nothing; invalid text still reads whole with one
    // device.
    const Case cases[] = {
        {"empty", "", 0, false},
        {"short header", deviceHeader(0, 0, 1).substr(0, 20), 0, false},
        {"wrong magic", deviceHeader(0, 0, 1, "HDRD") + one, 0, false},
        {"more records than the file holds", deviceHeader(0, 0, 0xFFFFFFFF) + one + "xx", 1, false},
        {"more blocks than the file holds", deviceHeader(0, 0xFFFFFFFF, 1) + one, 0, false},
        {"garbage after a good header", deviceHeader(4096, 7, 9) + std::string(300, '\xFF'), 0,
         false},
        {"invalid text", deviceHeader(0, 0, 1) + deviceRecord("\xFF\xFE", "\xC3"), 1, true},
    };
    for (const Case& c : cases) {
        // Cleared so that each case's device count stands alone.
        devices_.clear();
        EXPECT_EQ(read(c.bytes), c.whole) << c.name;
        EXPECT_EQ(devices_.size(), c.devices) << c.name;
    }
}

TEST_F(DeviceListTest, a_missing_file_reads_nothing) {
    // A missing file returns false and adds no device.
    EXPECT_FALSE(ReadDeviceList(wide(dir_.path() / "none.bin"), devices_));
    EXPECT_TRUE(devices_.empty());
}

}  // namespace

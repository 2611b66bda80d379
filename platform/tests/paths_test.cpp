/*
 * Tests the drive map that turns Windows paths into Linux paths under a suite folder. The fixture
 * points the platform at a temporary suite folder, writes config/drives.ini with a [Drives]
 * section, and creates drive folders, only some of which hold a .drive marker. TearDown resets the
 * suite folder to empty so later tests see no map. The tests then check toNativePath, listDrives
 * and isMountPoint against that layout.
 */
#include "platform/paths/paths.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/ini/ini_file.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        // setSuiteDir comes first: relative values in drives.ini, such as disks/D, resolve under
        // this folder, as the expected outputs below show.
        platform::setSuiteDir(suite_.path());
        fs::create_directories(suite_.path() / "config");
        fs::create_directories(suite_.path() / "disks/D");
        fs::create_directories(suite_.path() / "disks/E");  // no marker: an unmounted disk
        fs::create_directories(suite_.path() / "abs");
        std::ofstream(suite_.path() / "disks/D/.drive");
        std::ofstream(suite_.path() / "abs/.drive");
        // The map holds a lower-case key f with an absolute value, a key Z whose folder is
        // missing, and a two-letter key XY, which listDrives never reports.
        std::ofstream(suite_.path() / "config/drives.ini")
            << "[Drives]\nD=disks/D\nE=disks/E\nf=" << (suite_.path() / "abs").string()
            << "\nZ=disks/missing\nXY=disks/D\n";
    }
    void TearDown() override { platform::setSuiteDir({}); }

    testsupport::TempDir suite_;
};

TEST_F(Paths, drive_roots_go_through_the_map) {
    const std::string d = (suite_.path() / "disks/D").string();
    const std::string f = (suite_.path() / "abs").string();
    struct Case {
        std::wstring in;
        std::optional<std::string> out;
    } cases[] = {
        {L"D:\\RecordFiles\\20150131\\IP_10.0.0.5-CH_00\\083015.avi",
         d + "/RecordFiles/20150131/IP_10.0.0.5-CH_00/083015.avi"},
        {L"d:\\", d + "/"},
        {L"D:", d + "/"},
        {L"F:\\x", f + "/x"},               // absolute value, lower-case key
        {L"E:\\x", std::nullopt},           // mapped but neither mounted nor marked
        {L"Z:\\x", std::nullopt},           // folder missing
        {L"Q:\\x", std::nullopt},           // not mapped
        {L"D:relative", std::nullopt},      // drive-relative paths have no Linux form
        {L"C:\\etc\\hosts", "/etc/hosts"},  // C: is the root file system
        {L"..\\VELMO\\LogFile\\diskCfg.ini", "../VELMO/LogFile/diskCfg.ini"},
        {L"lang/x.txt", "lang/x.txt"},
        {L"/tmp/native\\name", "/tmp/native/name"},
    };
    for (const auto& c : cases) {
        // The failure message narrows each wide code unit to a byte, which is enough for these
        // ASCII inputs.
        EXPECT_EQ(platform::toNativePath(c.in), c.out) << std::string(c.in.begin(), c.in.end());
    }
    // A byte path that is not valid UTF-8, here a lone 0xFF, gets no native form.
    EXPECT_FALSE(platform::toNativePath(std::string_view("D:\\\xFF")).has_value());
}

// E is mapped but has no marker until this test writes disks/E/.drive; after that it is listed, in
// letter order D, E, F, while Z and XY never appear.
TEST_F(Paths, lists_only_drives_that_are_there) {
    EXPECT_EQ(platform::listDrives(), (std::vector<wchar_t>{L'D', L'F'}));
    std::ofstream(suite_.path() / "disks/E/.drive");
    EXPECT_EQ(platform::listDrives(), (std::vector<wchar_t>{L'D', L'E', L'F'}));
}

TEST_F(Paths, c_can_be_mapped_but_is_never_listed) {
    // Mapping C sends C: paths through the map instead of to the root file system, yet listDrives
    // still leaves C out.
    platform::iniWriteString((suite_.path() / "config/drives.ini").wstring(), L"Drives", L"C",
                             L"disks/D");
    EXPECT_EQ(platform::toNativePath(std::wstring_view(L"C:\\a")),
              (suite_.path() / "disks/D").string() + "/a");
    EXPECT_EQ(platform::listDrives(), (std::vector<wchar_t>{L'D', L'F'}));
}

TEST(PathsMount, root_and_proc_are_mount_points) {
    // Checked on the running system: / and /proc are mount points on a usual Linux, while
    // /proc/self/fd is a folder inside the proc mount.
    EXPECT_TRUE(platform::isMountPoint("/"));
    EXPECT_TRUE(platform::isMountPoint("/proc"));
    EXPECT_FALSE(platform::isMountPoint("/proc/self/fd"));
}

}  // namespace

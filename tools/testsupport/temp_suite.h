// A throw-away suite folder for the tests of the server and its watchdog: the program folder
// VELMO, drives mapped to folders of their own, the drive map pointed at it, and the server's
// diagnostic log written inside it. Removed with the object.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/paths/paths.h"
#include "server/write_log.h"
#include "tools/testsupport/temp_dir.h"

namespace testsupport {

class TempSuite {
public:
    // Drive letters to map; each gets a folder disks/<letter> with the drive marker.
    explicit TempSuite(const std::vector<char>& drives = {'D'}) {
        std::filesystem::create_directories(root() / "VELMO");
        std::filesystem::create_directories(root() / "config");
        std::ofstream map(root() / "config" / "drives.ini");
        map << "[Drives]\n";
        for (char d : drives) {
            map << d << "=disks/" << d << "\n";
            std::filesystem::create_directories(root() / "disks" / std::string(1, d));
            std::ofstream(root() / "disks" / std::string(1, d) / platform::kDriveMarker);
        }
        map.close();
        platform::setSuiteDir(root());
        SetLogFolder(programDir());
    }
    ~TempSuite() {
        platform::setSuiteDir({});
        SetLogFolder({});
    }
    TempSuite(const TempSuite&) = delete;
    TempSuite& operator=(const TempSuite&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path drive(char d) const { return root() / "disks" / std::string(1, d); }
    // The program folder in the form the server keeps it: native, with a trailing separator.
    std::wstring programDir() const { return *Utf8ToWide((root() / "VELMO").string() + "/"); }
    std::filesystem::path programPath(const std::string& name) const {
        return root() / "VELMO" / name;
    }

    // Switches the diagnostic log on, so tests can read the lines a behaviour writes.
    void enableLog() const {
        std::ofstream(root() / "VELMO" / "Config.ini") << "[WRITELOG]\nISLOG=10\n";
    }
    std::string logText() const {
        std::string all;
        std::error_code ec;
        const auto dir = root() / "VELMO" / "tovek_log";
        if (!std::filesystem::exists(dir, ec)) return all;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

private:
    TempDir dir_;
};

}  // namespace testsupport

// A throw-away suite folder for tests: drives mapped to folders of its own, the drive map pointed
// at it, and the diagnostic log written inside it. Removed with the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/text.h"
#include "platform/paths/paths.h"
#include "server/write_log.h"

namespace testsupport {

class TempSuite {
public:
    // Drive letters to map; each gets a folder disks/<letter> with the drive marker.
    explicit TempSuite(const std::vector<char>& drives = {'D'}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmo-ui-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root_ / "VELMO");
        std::filesystem::create_directories(root_ / "config");
        std::ofstream map(root_ / "config" / "drives.ini");
        map << "[Drives]\n";
        for (char d : drives) {
            map << d << "=disks/" << d << "\n";
            std::filesystem::create_directories(root_ / "disks" / std::string(1, d));
            std::ofstream(root_ / "disks" / std::string(1, d) / platform::kDriveMarker);
        }
        map.close();
        platform::setSuiteDir(root_);
        SetLogFolder(programDir());
    }
    ~TempSuite() {
        platform::setSuiteDir({});
        SetLogFolder({});
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TempSuite(const TempSuite&) = delete;
    TempSuite& operator=(const TempSuite&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path drive(char d) const { return root_ / "disks" / std::string(1, d); }
    // The program folder in the form the server keeps it: native, with a trailing separator.
    std::wstring programDir() const { return *Utf8ToWide((root_ / "VELMO").string() + "/"); }
    std::filesystem::path programPath(const std::string& name) const {
        return root_ / "VELMO" / name;
    }

    // Switches the diagnostic log on, so tests can read the lines a behaviour writes.
    void enableLog() const {
        std::ofstream(root_ / "VELMO" / "Config.ini") << "[WRITELOG]\nISLOG=10\n";
    }
    std::string logText() const {
        std::string all;
        std::error_code ec;
        const auto dir = root_ / "VELMO" / "tovek_log";
        if (!std::filesystem::exists(dir, ec)) return all;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

private:
    std::filesystem::path root_;
};

}  // namespace testsupport

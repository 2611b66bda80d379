/*
 * Shared fixtures for the recording core tests. TempSuite makes a temporary suite whose config
 * maps drive D to disks/D and marks that folder as a drive, then points the platform's suite
 * folder and theApp's current disk at it until destroyed. ClockOverride installs a manual clock
 * until it is destroyed. Helpers build times and weekly plans, find devices in theApp's map and
 * list files.
 */
#include "server/tests/core_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/paths/paths.h"
#include "server/app_state.h"
#include "server/core/device.h"

namespace coretest {

// Only end[0] is set; starts stay 00:00:00, so each weekday records all but its last second.
WeekSchedule allDay() {
    WeekSchedule week{};
    for (int w = 0; w < kDaysPerWeek; ++w) {
        week[static_cast<std::size_t>(w)].nWeek = w;
        week[static_cast<std::size_t>(w)].end[0] = {23, 59, 59};
    }
    return week;
}

std::shared_ptr<CDevice> inMap(int devId) {
    // The map is read under its own lock, and the returned shared pointer keeps the device alive
    // after the lock is released.
    std::lock_guard lock(theApp.m_csDeviceMap);
    const auto it = theApp.m_mapDevice.find(devId);
    return it == theApp.m_mapDevice.end() ? nullptr : it->second;
}

TempSuite::TempSuite() {
    std::filesystem::create_directories(dir_.path() / "config");
    std::filesystem::create_directories(driveD());
    std::ofstream(dir_.path() / "config" / "drives.ini") << "[Drives]\nD=disks/D\n";
    // An empty marker file is what makes the folder count as a drive.
    std::ofstream(driveD() / platform::kDriveMarker);
    platform::setSuiteDir(dir_.path());
    theApp.SetCurDisk(L"D:\\");
}

TempSuite::~TempSuite() {
    theApp.SetCurDisk(L"");
    platform::setSuiteDir({});
}

std::filesystem::path TempSuite::driveD() const { return dir_.path() / "disks" / "D"; }

ClockOverride::ClockOverride(const platform::LocalTime& start)
    : clock_(std::make_shared<platform::ManualClock>(start)) {
    platform::setClock(clock_);
}

ClockOverride::~ClockOverride() { platform::setClock(nullptr); }

platform::LocalTime at(int year, int month, int day, int hour, int minute, int second) {
    platform::LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    // ManualClock derives the weekday itself; this one is only a placeholder.
    return t;
}

std::vector<std::string> filesBelow(const std::filesystem::path& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            files.push_back(std::filesystem::relative(it->path(), dir).string());
        }
    }
    // Sorted so that tests can compare listings regardless of directory order.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace coretest

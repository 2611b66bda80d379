// Fixtures shared by the recording core's tests: a temporary suite folder with a recording
// drive, and the injectable clock; tools/testsupport/database.h copies the delivered database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "server/core/channel.h"
#include "tools/testsupport/database.h"
#include "tools/testsupport/temp_dir.h"

class CDevice;

namespace coretest {

// A suite folder whose drive D: is a marked folder inside it; the drive map and the current
// recording disk point at it while the object lives.
class TempSuite {
public:
    TempSuite();
    ~TempSuite();
    std::filesystem::path driveD() const;
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
};

// A plan that records all day on every weekday (the last second excepted).
WeekSchedule allDay();

// Installs a manual clock for the test and restores the system clock after it.
class ClockOverride {
public:
    explicit ClockOverride(const platform::LocalTime& start);
    ~ClockOverride();
    platform::ManualClock& clock() { return *clock_; }

private:
    std::shared_ptr<platform::ManualClock> clock_;
};

platform::LocalTime at(int year, int month, int day, int hour, int minute, int second);

// The device that the application's device map holds under the id; none if it holds none.
std::shared_ptr<CDevice> inMap(int devId);

// Every regular file below the folder, relative to it, sorted.
std::vector<std::string> filesBelow(const std::filesystem::path& dir);

}  // namespace coretest

// Stand-in for GetLocalTime, time() and the fixed waits of the programs.
//
// One injectable local clock serves every place that reads the time, so tests can set midnight,
// weekdays and file ages. Every wait and period of the programs goes through scaled(), which
// multiplies by one time scale: 1 in production, smaller in tests ($VELMO_TIME_SCALE or
// setTimeScale). Leaves out: time zones other than the process's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

inline constexpr char kTimeScaleEnv[] = "VELMO_TIME_SCALE";

struct LocalTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 4;  // 0 = Sunday
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime now() const = 0;
    virtual std::int64_t epochSeconds() const = 0;
};

// The clock in force; the system clock unless a test set another.
std::shared_ptr<const Clock> clock();
// nullptr restores the system clock.
void setClock(std::shared_ptr<const Clock> clock);

inline LocalTime localNow() { return clock()->now(); }

// A clock that stands still until told to move; for tests.
class ManualClock : public Clock {
public:
    explicit ManualClock(const LocalTime& start);
    LocalTime now() const override;
    std::int64_t epochSeconds() const override;
    void set(const LocalTime& t);
    void advance(std::chrono::milliseconds d);
    // Every read moves the clock on by this much after reading it, so a test sees whether an
    // operation read the clock more than once.
    void setStepPerRead(std::chrono::milliseconds step);
    int reads() const;

private:
    mutable std::mutex mutex_;
    mutable std::int64_t localMs_;  // local time as milliseconds since 1970-01-01 00:00 local
    mutable std::int64_t stepMs_ = 0;
    mutable int reads_ = 0;
};

// Converts local broken-down time (ignoring weekday and ms) to epoch seconds.
std::int64_t toEpochSeconds(const LocalTime& t);

double timeScale();
void setTimeScale(double scale);
// A wait or period of the programs, multiplied by the time scale (at least 1 ms).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace platform

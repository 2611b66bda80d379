/*
 * Serves the time through one replaceable Clock: clock() returns the clock given to setClock, read
 * under a mutex, or else one process-wide SystemClock. ManualClock holds local time as
 * milliseconds since 1970-01-01 local and converts to and from fields with calendar arithmetic
 * that involves no time zone; only toEpochSeconds goes through mktime and the process's zone. The
 * time scale is read from the environment once, cached, and applied to waits by scaled().
 */
#include "platform/clock/clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include <sys/time.h>

namespace platform {
namespace {

class SystemClock : public Clock {
public:
    LocalTime now() const override {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm {};
        ::localtime_r(&ts.tv_sec, &tm);
        // The milliseconds come from the nanoseconds of the same read, so they match the seconds;
        // weekday is tm_wday, with 0 as Sunday.
        return LocalTime{tm.tm_year + 1900,
                         tm.tm_mon + 1,
                         tm.tm_mday,
                         tm.tm_hour,
                         tm.tm_min,
                         tm.tm_sec,
                         static_cast<int>(ts.tv_nsec / 1000000),
                         tm.tm_wday};
    }
    std::int64_t epochSeconds() const override {
        return static_cast<std::int64_t>(::time(nullptr));
    }
};

std::mutex g_clockMutex;
std::shared_ptr<const Clock> g_clock;

// Counts days since 1970-01-01 in 400-year eras of 146097 days, with March as the first month so
// the leap day ends the year; 1970-01-01 gives 719468 - 719468 = 0.
std::int64_t daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Local wall-clock milliseconds (not epoch) to broken-down fields; no time zone involved.
LocalTime fromLocalMs(std::int64_t ms) {
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; it is
    // moved into one day's range and the day count goes back one, e.g. -1 ms gives the day before
    // at 23:59:59.999.
    std::int64_t days = ms / 86400000;
    std::int64_t rem = ms % 86400000;
    if (rem < 0) {
        rem += 86400000;
        --days;
    }
    // civil_from_days
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    LocalTime t;
    t.year = static_cast<int>(y + (m <= 2));
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.hour = static_cast<int>(rem / 3600000);
    t.minute = static_cast<int>(rem / 60000 % 60);
    t.second = static_cast<int>(rem / 1000 % 60);
    t.millisecond = static_cast<int>(rem % 1000);
    t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return t;
}

std::int64_t toLocalMs(const LocalTime& t) {
    return (daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
            t.second) *
               1000 +
           t.millisecond;
}

// Stays negative until the first timeScale() call fills it from the environment.
std::atomic<double> g_scale{-1.0};

}  // namespace

std::shared_ptr<const Clock> clock() {
    static const auto system = std::make_shared<const SystemClock>();
    std::lock_guard lock(g_clockMutex);
    return g_clock ? g_clock : system;
}

void setClock(std::shared_ptr<const Clock> c) {
    std::lock_guard lock(g_clockMutex);
    g_clock = std::move(c);
}

ManualClock::ManualClock(const LocalTime& start) : localMs_(toLocalMs(start)) {}

// Hands out the time before the step, so the first read sees the time that was set and each later
// read is one step further on.
LocalTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    ++reads_;
    const LocalTime t = fromLocalMs(localMs_);
    localMs_ += stepMs_;
    return t;
}

// Neither steps the clock nor counts as a read.
std::int64_t ManualClock::epochSeconds() const {
    std::lock_guard lock(mutex_);
    return toEpochSeconds(fromLocalMs(localMs_));
}

void ManualClock::set(const LocalTime& t) {
    std::lock_guard lock(mutex_);
    localMs_ = toLocalMs(t);
}

void ManualClock::advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    localMs_ += d.count();
}

void ManualClock::setStepPerRead(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    stepMs_ = step.count();
}

int ManualClock::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::int64_t toEpochSeconds(const LocalTime& t) {
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Lets mktime decide whether daylight saving is in force for that wall time.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&tm));
}

// A value that does not parse or lies outside (0, 1000] leaves 1; after the first call the cached
// value is used until setTimeScale replaces it.
double timeScale() {
    double s = g_scale.load();
    if (s > 0) return s;
    s = 1.0;
    if (const char* env = std::getenv(kTimeScaleEnv)) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && v > 0 && v <= 1000) s = v;
    }
    g_scale.store(s);
    return s;
}

// Zero or a negative value sets 1 and does not read the environment again.
void setTimeScale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds::zero()) return d;
    const auto v = static_cast<std::int64_t>(static_cast<double>(d.count()) * timeScale());
    return std::chrono::milliseconds(v < 1 ? 1 : v);
}

}  // namespace platform

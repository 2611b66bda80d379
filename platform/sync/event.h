// Stand-in for Windows events and critical sections.
//
// An Event is manual- or auto-reset like a Windows event; waits use the monotonic clock. A
// critical section that its owner may enter again is a std::recursive_mutex. Leaves out: named
// events, PulseEvent, waits on handles other than events.
#pragma once

#include <chrono>
#include <initializer_list>
#include <mutex>

namespace platform {

using CriticalSection = std::recursive_mutex;

inline constexpr std::chrono::milliseconds kInfinite{-1};

class Event {
public:
    explicit Event(bool manualReset, bool initiallySet = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool isSet() const;
    // True when the event was set within the time (an auto-reset event is then cleared).
    bool wait(std::chrono::milliseconds timeout = kInfinite);

    // Index of the first set event (clearing it when auto-reset), or -1 on time-out.
    static int waitAny(std::initializer_list<Event*> events,
                       std::chrono::milliseconds timeout = kInfinite);

private:
    bool takeLocked();

    const bool manualReset_;
    bool set_;
};

}  // namespace platform

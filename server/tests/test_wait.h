// Waiting in tests for what another thread or the event loop brings about: the condition is
// looked at again and again until it holds or a generous limit passes, so a loaded machine slows
// a test down but never fails it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

inline constexpr std::chrono::milliseconds kDefaultLimit{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kPollPause{2};

// True as soon as the condition holds; false if it still does not once the limit has passed.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kDefaultLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(kPollPause);
    }
    return pred();
}

}  // namespace testwait

// Tests that link Qt also get the wait that runs the event loop; the others need no Qt.
#if __has_include(<QCoreApplication>)
#include <QCoreApplication>

namespace testwait {

// The longest one round of the event loop may run before the condition is looked at again.
inline constexpr int kPumpSliceMs = 10;

// As eventually, running the test thread's events before each look: for conditions that queued
// events, timers or socket notifiers bring about.
inline bool eventuallyPumping(const std::function<bool()>& pred,
                              std::chrono::milliseconds limit = kDefaultLimit) {
    return eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, kPumpSliceMs);
            return pred();
        },
        limit);
}

}  // namespace testwait
#endif

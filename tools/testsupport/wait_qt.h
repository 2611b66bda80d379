// The wait of wait.h for tests whose condition the test thread's own event loop brings about.
#pragma once

#include <chrono>
#include <functional>

#include <QCoreApplication>

#include "tools/testsupport/wait.h"

namespace testsupport {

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

}  // namespace testsupport

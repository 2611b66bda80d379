// Waiting in tests for what another thread, another process or the event loop brings about: the
// condition is looked at again and again until it holds or a generous limit passes, so a loaded
// machine slows a test down but never fails it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::milliseconds kDefaultLimit{std::chrono::seconds(30)};
// The limit of a step that waits for whole programs (Chromium's processes, libvlc and its plugins,
// a suite started as it is installed) under ASan: on a busy machine one such step took minutes,
// which a limit of one or two never allowed for.
inline constexpr std::chrono::milliseconds kProgramLimit{std::chrono::minutes(10)};
inline constexpr std::chrono::milliseconds kPollPause{2};

// True as soon as the condition holds; false if it still does not once the limit has passed.
// The pause between looks is for conditions that cost something to look at (a process list,
// ffprobe on a file).
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kDefaultLimit,
                       std::chrono::milliseconds pause = kPollPause) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(pause);
    }
    return pred();
}

}  // namespace testsupport

// When a stream's first key frame is long in coming: nothing of the stream is recorded until it
// comes, and the camera keeps sending pictures, so no other line tells of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kwnet {

// A camera that feeds every session from one encoder sends the next key frame only at its
// interval (10-30 s, longer in "smart" modes); a wait this long is no longer that.
inline constexpr auto kKeyFrameWaitLimit = std::chrono::seconds(60);

// The wait begins when a session opens with no key frame seen since the last one, goes on across
// reopens, and ends with a key frame. It is told once, when it has lasted kKeyFrameWaitLimit.
class KeyFrameWait {
public:
    using Clock = std::chrono::steady_clock;

    // A session opened. The line to say (its reason, without the camera), when it is due.
    std::optional<std::string> opened(Clock::time_point now);
    // A picture came. The same.
    std::optional<std::string> picture(bool key, Clock::time_point now);

private:
    std::optional<std::string> due(Clock::time_point now);

    std::optional<Clock::time_point> since_;
    long pictures_ = 0;
    bool said_ = false;
};

}  // namespace kwnet

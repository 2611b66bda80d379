/*
 * Tracks how long a stream waits for its first key frame. opened starts the wait only when none is
 * running, so the wait spans reopens. picture counts non-key pictures, and a key frame ends the
 * wait. due reports the wait once it has lasted kKeyFrameWaitLimit.
 */
#include "platform/kwnet/key_frame_wait.h"

namespace kwnet {

std::optional<std::string> KeyFrameWait::opened(Clock::time_point now) {
    if (!since_) {
        since_ = now;
        pictures_ = 0;
        said_ = false;
    }
    return due(now);
}

std::optional<std::string> KeyFrameWait::picture(bool key, Clock::time_point now) {
    if (key) {
        // The count and said flag are reset only when the next wait begins in opened.
        since_.reset();
        return std::nullopt;
    }
    if (since_) {
        ++pictures_;
    }
    return due(now);
}

std::optional<std::string> KeyFrameWait::due(Clock::time_point now) {
    // After 70 s with 40 non-key pictures: "no key frame 70 s after the stream opened: 40 pictures
    // came, …". After that, said_ keeps the line from being given again during this wait.
    if (!since_ || said_ || now - *since_ < kKeyFrameWaitLimit) {
        return std::nullopt;
    }
    said_ = true;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
    const std::string why =
        pictures_ > 0 ? std::to_string(pictures_) +
                            " pictures came, none of them a key frame (the camera sends one only "
                            "at its key frame interval, or not at all)"
                      : "no picture came";
    return "no key frame " + std::to_string(waited) + " s after the stream opened: " + why +
           "; nothing is recorded until one comes";
}

}  // namespace kwnet

// The library's diagnostic lines: one line each on stderr, prefixed "kwNetLib: ". Every line
// begins with the camera it is about, by its IP text (and channel), never by a URL, user name or
// password.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kwnet {

void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line that a lasting fault writes again and again (a camera answering 503 to the log-in the
// device loop makes every second, FFmpeg's complaint at each reconnection) is said once, at once
// again when it says something else (another reason), and while it lasts every
// kRepeatInterval with the count of the times it was not said. The line begins with its camera,
// so the same failure of another camera is a line of its own.
inline constexpr auto kRepeatInterval = std::chrono::minutes(10);
void diagRepeating(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The lines the repeat rule remembers: at least kMinRepeatLines, else kRepeatLinesPerDevice for
// each device loaded, so that every device's lasting faults stay in the table (a site of 300
// cameras that do not answer repeats 300 lines a second), up to kMaxRepeatLines (4096 devices):
// about 250 bytes a line, 16 MB at most.
inline constexpr std::size_t kMinRepeatLines = 256;
inline constexpr std::size_t kRepeatLinesPerDevice = 16;
inline constexpr std::size_t kMaxRepeatLines = 65536;
// The table's size for this many devices; setDevicesLoaded sizes the library's table so (the
// devices being its handles in use).
std::size_t repeatLinesFor(std::size_t devices);
void setDevicesLoaded(std::size_t devices);

// The rule of diagRepeating, by itself for its tests.
class RepeatFilter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatFilter(std::size_t capacity = kMinRepeatLines) : capacity_(capacity) {}
    // The line to say now (with the count when there is one), or none.
    std::optional<std::string> pass(const std::string& line, Clock::time_point now);
    // A full table forgets the line seen least recently, so a new line never costs the lines of
    // faults that last: only that old line's count is lost, and it is said again when it comes
    // back.
    void setCapacity(std::size_t lines);
    std::size_t size();

private:
    struct Said {
        std::string line;
        Clock::time_point at;
        long unsaid = 0;
    };
    void trimLocked();

    std::mutex mutex_;
    std::size_t capacity_;
    std::list<Said> recent_;  // seen most recently first
    std::unordered_map<std::string_view, std::list<Said>::iterator> index_;  // into recent_
};

// Names the camera in the FFmpeg lines written on this thread while it lives. FFmpeg's lines
// name no camera ("method DESCRIBE failed: 503"), and the contexts that write them (the demuxer,
// its TCP connection, the muxer) are FFmpeg's own; every FFmpeg call of a channel runs on its
// thread, or inside one of the library's calls for that channel.
class CameraScope {
public:
    explicit CameraScope(std::string camera);
    ~CameraScope();
    CameraScope(const CameraScope&) = delete;
    CameraScope& operator=(const CameraScope&) = delete;

private:
    std::string previous_;
};

// The text with every "scheme://..." word replaced by "<url>", so that no URL (which may carry
// credentials) reaches a log line.
std::string redactUrls(std::string_view text);

// Routes FFmpeg's log (errors only) through diagRepeating() with URLs redacted, each line
// beginning with the camera of its thread (CameraScope). Messages of codec contexts (the
// probe's decoder and parser: "non-existing PPS 0 referenced", "decode_slice_header error",
// "no frame!" while a stream has shown no parameter sets yet) are about picture data the
// library only copies, and are left out. Idempotent.
void installFfmpegLog();

}  // namespace kwnet

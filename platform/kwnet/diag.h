// The library's diagnostic lines: one line each on stderr, prefixed "kwNetLib: ". They name a
// device by its IP text and channel, never by a URL, user name or password.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kwnet {

void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line that a lasting fault writes again and again (a camera answering 503 to the log-in the
// device loop makes every second, FFmpeg's complaint at each reconnection) is said once, at once
// again when it says something else (another reason), and while it lasts every
// kRepeatInterval with the count of the times it was not said.
inline constexpr auto kRepeatInterval = std::chrono::minutes(10);
void diagRepeating(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The rule of diagRepeating, by itself for its tests.
class RepeatFilter {
public:
    using Clock = std::chrono::steady_clock;
    // The line to say now (with the count when there is one), or none.
    std::optional<std::string> pass(const std::string& line, Clock::time_point now);

private:
    // Lines not said for an interval are forgotten once the table holds this many.
    static constexpr std::size_t kMaxLines = 256;
    struct Said {
        Clock::time_point at;
        long unsaid = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Said> said_;
};

// The text with every "scheme://..." word replaced by "<url>", so that no URL (which may carry
// credentials) reaches a log line.
std::string redactUrls(std::string_view text);

// Routes FFmpeg's log (errors only) through diagRepeating() with URLs redacted. Messages of
// codec contexts (the probe's decoder and parser: "non-existing PPS 0 referenced",
// "decode_slice_header error", "no frame!" while a stream has shown no parameter sets yet) are
// about picture data the library only copies, and are left out. Idempotent.
void installFfmpegLog();

}  // namespace kwnet

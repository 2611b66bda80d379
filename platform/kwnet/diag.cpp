/*
 * Writes the library's diagnostic lines to stderr, each as one "kwNetLib: " line, and keeps a
 * lasting fault from flooding the log. diag writes at once; diagRepeating and the FFmpeg log
 * callback both pass through one shared RepeatFilter, which setDevicesLoaded resizes as handles
 * come and go. installFfmpegLog must run before FFmpeg's lines are routed here. The callback keeps
 * errors only, drops codec contexts' messages, prefixes the camera that CameraScope set on the
 * calling thread and redacts URLs.
 */
#include "platform/kwnet/diag.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace kwnet {

namespace {

constexpr std::size_t kLineSize = 1024;

bool endsUrl(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == '\0';
}

bool schemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

void write(std::string_view text) {
    std::string line = "kwNetLib: ";
    line += text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    line += '\n';
    // One fwrite per line keeps lines of several threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

RepeatFilter& repeats() {
    // Allocated and never deleted, so threads still logging during static destruction find it
    // alive.
    static RepeatFilter* const filter = new RepeatFilter();
    return *filter;
}

void sayRepeating(const std::string& line) {
    if (const auto said = repeats().pass(line, RepeatFilter::Clock::now())) {
        write(*said);
    }
}

// Decoders and parsers speak of the picture data, which the library copies without decoding.
bool aboutPictureData(void* avcl) {
    const AVClass* c = avcl ? *static_cast<const AVClass**>(avcl) : nullptr;
    if (!c) {
        return false;
    }
    const AVClassCategory category = c->get_category ? c->get_category(avcl) : c->category;
    return category == AV_CLASS_CATEGORY_DECODER || category == AV_CLASS_CATEGORY_ENCODER;
}

thread_local std::string t_camera;

void ffmpegLog(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR || aboutPictureData(avcl)) {
        return;
    }
    char text[kLineSize];
    // Without FFmpeg's prefix, whose context address would make every connection's line new.
    int printPrefix = 0;
    // The text is cut to fit kLineSize (1023 characters and the NUL).
    av_log_format_line2(avcl, level, format, args, text, sizeof text, &printPrefix);
    const AVClass* c = avcl ? *static_cast<const AVClass**>(avcl) : nullptr;
    std::string line = t_camera.empty() ? std::string() : t_camera + ": ";
    line += "ffmpeg: ";
    if (c && c->item_name) {
        line += std::string("[") + c->item_name(avcl) + "] ";
    }
    line += redactUrls(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    sayRepeating(line);
}

}  // namespace

std::optional<std::string> RepeatFilter::pass(const std::string& line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(line);
    if (found == index_.end()) {
        recent_.push_front(Said{line, now, 0});
        // The key is a view of the string inside the list node; splicing keeps nodes in place, so
        // the view stays valid until that node is erased.
        index_.emplace(recent_.front().line, recent_.begin());
        trimLocked();
        return line;
    }
    recent_.splice(recent_.begin(), recent_, found->second);
    Said& said = recent_.front();
    // Said at 0 min, then again at 5 min: unsaid becomes 1 and nothing is written. At 12 min (720
    // s since it was last said): "line (1 more times since it was last said, 720 s ago)", and the
    // count restarts.
    if (now - said.at < kRepeatInterval) {
        ++said.unsaid;
        return std::nullopt;
    }
    std::string out = line;
    if (said.unsaid > 0) {
        out += " (" + std::to_string(said.unsaid) + " more times since it was last said, " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(now - said.at).count()) +
               " s ago)";
    }
    said.at = now;
    said.unsaid = 0;
    return out;
}

void RepeatFilter::setCapacity(std::size_t lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = lines;
    trimLocked();
}

std::size_t RepeatFilter::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recent_.size();
}

void RepeatFilter::trimLocked() {
    while (recent_.size() > capacity_) {
        // The index entry goes first, while the string its key views still exists.
        index_.erase(recent_.back().line);
        recent_.pop_back();
    }
}

std::size_t repeatLinesFor(std::size_t devices) {
    // 10 devices give 160, raised to 256. 300 give 4800. 5000 give 80000, cut to 65536.
    return std::clamp(devices * kRepeatLinesPerDevice, kMinRepeatLines, kMaxRepeatLines);
}

void setDevicesLoaded(std::size_t devices) { repeats().setCapacity(repeatLinesFor(devices)); }

// The previous camera is kept and restored by the destructor, so nested scopes on one thread
// unwind correctly.
CameraScope::CameraScope(std::string camera)
    : previous_(std::exchange(t_camera, std::move(camera))) {}

CameraScope::~CameraScope() { t_camera = std::move(previous_); }

void diagRepeating(const char* format, ...) {
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sayRepeating(line);
}

void diag(const char* format, ...) {
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    write(line);
}

std::string redactUrls(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t mark = text.find("://", i);
        if (mark == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t start = mark;
        while (start > i && schemeChar(text[start - 1])) {
            --start;
        }
        std::size_t end = mark + 3;
        // The URL ends at whitespace, a quote, an angle bracket or the text's end.
        while (end < text.size() && !endsUrl(text[end])) {
            ++end;
        }
        out.append(text.substr(i, start - i));
        out += "<url>";
        i = end;
    }
    return out;
}

void installFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(&ffmpegLog);
        // Runs once with the callback, before any demuxer opens a network stream.
        avformat_network_init();
    });
}

}  // namespace kwnet

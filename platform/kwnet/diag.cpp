#include "platform/kwnet/diag.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>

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

void ffmpegLog(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) {
        return;
    }
    char line[kLineSize];
    int printPrefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &printPrefix);
    write("ffmpeg: " + redactUrls(line));
}

}  // namespace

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
        avformat_network_init();
    });
}

}  // namespace kwnet

// The library's diagnostic lines: one line each on stderr, prefixed "kwNetLib: ". They name a
// device by its IP text and channel, never by a URL, user name or password.
#pragma once

#include <string>
#include <string_view>

namespace kwnet {

void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with every "scheme://..." word replaced by "<url>", so that no URL (which may carry
// credentials) reaches a log line.
std::string redactUrls(std::string_view text);

// Routes FFmpeg's log (errors only) through diag() with URLs redacted. Idempotent.
void installFfmpegLog();

}  // namespace kwnet

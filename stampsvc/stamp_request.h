// The stamp request: one 260-byte record per connection on the stamp port, never answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// The port is fixed: senders find it in the settings file only as published text.
inline constexpr std::uint16_t kStampPort = 20100;
inline constexpr int kListenBacklog = 20;
inline constexpr char kDefaultBindAddress[] = "127.0.0.1";

inline constexpr std::int32_t kRequestStamp = 1;  // the only command there is
inline constexpr std::size_t kRequestPathSize = 256;
inline constexpr std::size_t kRequestSize = 4 + kRequestPathSize;
inline constexpr std::size_t kRecvBufferSize = 512;

// A sender has this long from the accept to deliver the whole request.
inline constexpr std::chrono::milliseconds kRequestTimeout{6000};

// Wire layout, little-endian: int32 nType, then szPath in the ANSI code page (UTF-8 here),
// NUL-terminated within its 256 bytes.
struct MD5_REQUEST {
    std::int32_t nType = 0;
    char szPath[kRequestPathSize] = {};
};

// Receives one request into buffer (kRecvBufferSize bytes). The count received: kRequestSize when
// complete, fewer when the peer closed first; -1 on a receive error or when the deadline passed.
int RecvRequest(int sock, char* buffer, std::chrono::steady_clock::time_point deadline);

// The record of a complete request; none for any command but kRequestStamp or a path without
// its NUL.
std::optional<MD5_REQUEST> ParseRequest(const char* buffer);

// The smallest file that the stamp service takes for a recording: the recorder's AVI header form
// (RIFF AVI, a header list with the main and one stream header, the stamp area inside JUNK
// padding, then the movi list), over the caller's bytes; and the same header as a crash of the
// recorder leaves it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/stamp.h"

namespace testsupport {

namespace detail {

inline void putChunk(std::string& bytes, std::size_t at, const char* fourcc, std::uint32_t size) {
    std::memcpy(bytes.data() + at, fourcc, 4);
    for (int i = 0; i < 4; ++i) bytes[at + 4 + i] = static_cast<char>(size >> (8 * i));
}

}  // namespace detail

// Where the movi list begins and ends its header; a recording is at least this long.
inline constexpr std::size_t kSmallestHeaderEnd = 1932;

// bytes with the header written over their start and the stamp area zero; bytes shorter than
// the header are lengthened to it.
inline std::string withRecordingHeader(std::string bytes) {
    constexpr std::size_t kMovi = kSmallestHeaderEnd - 12;
    if (bytes.size() < kSmallestHeaderEnd) bytes.resize(kSmallestHeaderEnd, '\0');
    const auto total = static_cast<std::uint32_t>(bytes.size());
    std::memset(bytes.data(), 0, kMovi);
    detail::putChunk(bytes, 0, "RIFF", total - 8);
    std::memcpy(bytes.data() + 8, "AVI ", 4);
    detail::putChunk(bytes, 12, "LIST", kMovi - 20);
    std::memcpy(bytes.data() + 20, "hdrl", 4);
    detail::putChunk(bytes, 24, "avih", 56);
    detail::putChunk(bytes, 88, "LIST", kMovi - 96);
    std::memcpy(bytes.data() + 96, "strl", 4);
    detail::putChunk(bytes, 100, "strh", 56);
    detail::putChunk(bytes, 164, "JUNK", kMovi - 172);
    detail::putChunk(bytes, kMovi, "LIST", total - kMovi - 8);
    std::memcpy(bytes.data() + kMovi + 8, "movi", 4);
    static_assert(kStampOffset > 172 && kStampOffset + kStampSize <= kMovi);
    return bytes;
}

// What a crash of the recorder leaves in such a header: the JUNK of the stream list, where the
// stamp area lies, is its crash index (an indx of 16-byte entries) with entriesInUse entries in
// use. The entries below the stamp area get made-up bytes; the stamp area stays zero.
inline std::string withCrashIndex(std::string bytes, std::uint32_t entriesInUse) {
    constexpr std::size_t kIndx = 164;
    constexpr std::size_t kData = kIndx + 8;
    constexpr std::size_t kEntries = kData + 24;
    bytes = withRecordingHeader(std::move(bytes));
    std::memcpy(bytes.data() + kIndx, "indx", 4);
    bytes[kData] = 4;  // wLongsPerEntry; bIndexSubType and bIndexType (index of indexes) stay 0
    for (int i = 0; i < 4; ++i) bytes[kData + 4 + i] = static_cast<char>(entriesInUse >> (8 * i));
    std::memcpy(bytes.data() + kData + 8, "00dc", 4);
    for (std::uint32_t e = 0; e < entriesInUse; ++e) {
        const std::size_t at = kEntries + 16 * e;
        if (at + 16 > static_cast<std::size_t>(kStampOffset)) break;
        bytes.replace(at, 16, std::string(16, static_cast<char>(0x40 + e % 32)));
    }
    return bytes;
}

}  // namespace testsupport

// Reading the header of an AVI file that FFmpeg's muxer wrote: where the fields that the
// recorder keeps current live, and whether the stamp area holds the recording contract. The one
// definition of a recording for everything that stamps one or asks for its stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/stamp.h"

namespace kwnet {

// The integrity stamp of the suite (common/stamp.h) lives at these bytes of every recording; the
// recorder leaves them zero padding inside the JUNK chunk that the muxer reserves for the first
// stream's super index, which players skip. While the file is written that chunk is the crash
// index (an indx whose entries all end before the stamp area), and a file cut by a crash keeps it
// so. The stamp covers the bytes from kStampedFrom to the end, so a recording is at least that
// long.
using ::kStampOffset;
using ::kStampedFrom;
// Signed, like the file offsets it is added to.
inline constexpr std::int64_t kStampSize = static_cast<std::int64_t>(::kStampSize);

// Bytes from the start of a recording that hold its whole header (FFmpeg 5.1 writes about 5.8 KB
// before the movi list).
inline constexpr std::size_t kAviHeaderReadSize = 64 * 1024;

// Positions are absolute file offsets; -1 when absent.
struct AviLayout {
    std::int64_t avihData = -1;   // main AVI header (dwTotalFrames at +16)
    std::int64_t strhData = -1;   // first stream header (dwLength at +32)
    std::int64_t indxChunk = -1;  // JUNK reserved for stream 0's OpenDML super index, or the indx
    std::int64_t indxDataSize = 0;
    std::int64_t odmlChunk = -1;  // JUNK reserved for the OpenDML header list
    std::int64_t moviList = -1;   // the LIST movi chunk
    bool stampInJunk = false;     // kStampOffset..+kStampSize lie inside one JUNK chunk's data
    // kStampOffset..+kStampSize lie inside the first stream's super index (indxChunk, an indx of
    // 16-byte entries) beyond every entry in use, where readers of the index never look.
    bool stampInSpareIndex = false;
};

// Walks the RIFF header in bytes (the start of the file, up to at least the movi list).
// None when the bytes are not an AVI header.
std::optional<AviLayout> parseAviHeader(std::string_view bytes);

// The recording contract of a freshly written header: the stamp area inside JUNK and all zero.
bool stampAreaClear(std::string_view bytes, const AviLayout& layout);

// Whether bytes (the start of a file, at least up to its movi list) are the header of a recording
// whose stamp may be written: a finished one, the stamp area inside JUNK, or one cut by a crash
// while it was written, the stamp area all zero in the unused tail of its crash index. A stamp
// written there leaves every index entry as it was, so the file plays as far as before.
bool stampableRecording(std::string_view bytes);

}  // namespace kwnet

#include "platform/kwnet/avi_layout.h"

#include <algorithm>
#include <cstring>

namespace kwnet {

namespace {

constexpr std::int64_t kChunkHeader = 8;
constexpr std::int64_t kListHeader = 12;
// OpenDML super index (indx) layout, from the chunk's data: wLongsPerEntry, bIndexSubType,
// bIndexType, nEntriesInUse, dwChunkId, three reserved longs, then the entries.
constexpr std::int64_t kIndxLongsPerEntryAt = 0;
constexpr std::int64_t kIndxSubTypeAt = 2;
constexpr std::int64_t kIndxTypeAt = 3;
constexpr std::int64_t kIndxEntriesInUseAt = 4;
constexpr std::int64_t kIndxEntriesAt = 24;
constexpr std::uint16_t kSuperIndexLongsPerEntry = 4;  // a 16-byte entry per index chunk
constexpr std::int64_t kSuperIndexEntrySize = 16;
constexpr std::uint8_t kIndexOfIndexes = 0;
// Guards against a corrupt header sending the walk round in circles.
constexpr int kMaxDepth = 4;

std::uint32_t le32(std::string_view b, std::int64_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    }
    return v;
}

std::uint16_t le16(std::string_view b, std::int64_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

bool is(std::string_view b, std::int64_t at, const char* fourcc) {
    return at + 4 <= static_cast<std::int64_t>(b.size()) &&
           std::memcmp(b.data() + at, fourcc, 4) == 0;
}

// Returns false when a chunk runs past its parent.
bool walk(std::string_view b, std::int64_t at, std::int64_t end, int depth, AviLayout& out) {
    if (depth > kMaxDepth) {
        return false;
    }
    const std::int64_t have = static_cast<std::int64_t>(b.size());
    while (at + kChunkHeader <= end && at + kChunkHeader <= have) {
        const std::int64_t size = le32(b, at + 4);
        const std::int64_t data = at + kChunkHeader;
        const std::int64_t next = data + size + (size & 1);
        if (is(b, at, "LIST")) {
            if (is(b, data, "movi")) {
                out.moviList = at;
                return true;
            }
            // A list that is still open (size not yet written) runs to its parent's end.
            const std::int64_t listEnd = size == 0xFFFFFFFFu ? end : std::min(next, end);
            if (!walk(b, at + kListHeader, listEnd, depth + 1, out)) {
                return false;
            }
            if (out.moviList >= 0) {
                return true;
            }
        } else {
            if (is(b, at, "avih") && out.avihData < 0) {
                out.avihData = data;
            } else if (is(b, at, "strh") && out.strhData < 0) {
                out.strhData = data;
            } else if (is(b, at, "indx") && out.indxChunk < 0 && depth == 3) {
                // The reservation after the recorder (or the muxer) started using it.
                out.indxChunk = at;
                out.indxDataSize = size;
            } else if (is(b, at, "JUNK")) {
                if (is(b, data, "odml")) {
                    out.odmlChunk = at;
                } else if (out.indxChunk < 0 && out.strhData >= 0 && depth == 3) {
                    out.indxChunk = at;
                    out.indxDataSize = size;
                }
                if (data <= kStampOffset && kStampOffset + kStampSize <= data + size) {
                    out.stampInJunk = true;
                }
            }
        }
        if (next > end) {
            return false;
        }
        at = next;
    }
    return true;
}

// Whether the stamp area lies in the first stream's super index beyond the entries in use. Only a
// super index of 16-byte entries is known to end where its entries in use end; any other form
// may hold data there.
bool stampInSpareIndex(std::string_view b, const AviLayout& layout) {
    if (layout.indxChunk < 0 || !is(b, layout.indxChunk, "indx")) {
        return false;
    }
    const std::int64_t data = layout.indxChunk + kChunkHeader;
    if (data + kIndxEntriesAt > static_cast<std::int64_t>(b.size()) ||
        le16(b, data + kIndxLongsPerEntryAt) != kSuperIndexLongsPerEntry ||
        static_cast<std::uint8_t>(b[data + kIndxSubTypeAt]) != 0 ||
        static_cast<std::uint8_t>(b[data + kIndxTypeAt]) != kIndexOfIndexes) {
        return false;
    }
    const std::int64_t entriesEnd =
        data + kIndxEntriesAt + kSuperIndexEntrySize * le32(b, data + kIndxEntriesInUseAt);
    return entriesEnd <= kStampOffset && kStampOffset + kStampSize <= data + layout.indxDataSize;
}

bool stampAreaZero(std::string_view bytes) {
    if (static_cast<std::int64_t>(bytes.size()) < kStampedFrom) {
        return false;
    }
    for (std::int64_t i = kStampOffset; i < kStampOffset + kStampSize; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<AviLayout> parseAviHeader(std::string_view bytes) {
    if (bytes.size() < kListHeader || !is(bytes, 0, "RIFF") || !is(bytes, 8, "AVI ")) {
        return std::nullopt;
    }
    AviLayout layout;
    if (!walk(bytes, kListHeader, static_cast<std::int64_t>(bytes.size()), 1, layout) ||
        layout.avihData < 0 || layout.strhData < 0 || layout.moviList < 0) {
        return std::nullopt;
    }
    layout.stampInSpareIndex = stampInSpareIndex(bytes, layout);
    return layout;
}

bool stampAreaClear(std::string_view bytes, const AviLayout& layout) {
    return layout.stampInJunk && stampAreaZero(bytes);
}

bool stampableRecording(std::string_view bytes) {
    const auto layout = parseAviHeader(bytes);
    return layout && (layout->stampInJunk || (layout->stampInSpareIndex && stampAreaZero(bytes)));
}

}  // namespace kwnet

/*
 * Checks DigestFromHeaderEnd on real temporary files against CMD5 run over the same bytes in
 * memory. The cases are files ending inside or exactly at the header area, a file spanning several
 * chunks, a length asked beyond the file's end, and a stop flag that is already false.
 */
#include "common/stamp.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/md5.h"

namespace {

// The digest of no bytes, expected whenever nothing lies past kStampedFrom.
constexpr char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The same repeating pattern as in the MD5 test, so consecutive chunks hold different bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 8));
    return bytes;
}

std::string digestOf(const std::string& bytes) {
    CMD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<std::uint32_t>(bytes.size()));
    return md5.Finalize().HexDigest();
}

// A real file holding bytes, closed when the test ends.
struct TempFile {
    // The bytes are flushed so that reads through the descriptor see them. Closing the tmpfile
    // stream at the end also removes the file.
    explicit TempFile(const std::string& bytes) : file(std::tmpfile()) {
        if (file) std::fwrite(bytes.data(), 1, bytes.size(), file);
        if (file) std::fflush(file);
    }
    ~TempFile() {
        if (file) std::fclose(file);
    }
    int fd() const { return ::fileno(file); }
    std::FILE* file;
};

struct DigestCase {
    const char* name;
    std::size_t fileSize;
    std::int64_t lengthAsked;
    bool digested;  // false: reported as a failed read
};

}  // namespace

TEST(StampDigest, covers_the_bytes_after_the_header_area_and_fails_on_a_short_read) {
    // Two full chunks plus 7 bytes after the header area, so the last read is short by design and
    // still succeeds.
    const auto big = static_cast<std::size_t>(kStampedFrom) + 2 * kHashChunkSize + 7;
    // In the last case the file holds only 10 bytes past the header, but a whole chunk is asked
    // for, so the first read comes up short.
    const DigestCase cases[] = {
        {"shorter than the header area", 100, 100, true},
        {"exactly the header area", static_cast<std::size_t>(kStampedFrom), kStampedFrom, true},
        {"several chunks after the header area", big, static_cast<std::int64_t>(big), true},
        {"shorter than the length asked", static_cast<std::size_t>(kStampedFrom) + 10,
         kStampedFrom + static_cast<std::int64_t>(kHashChunkSize), false},
    };
    // One buffer serves every case, since the function needs only kHashChunkSize bytes of space.
    std::vector<unsigned char> buffer(kHashChunkSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pattern(c.fileSize);
        const TempFile file(bytes);
        ASSERT_NE(file.file, nullptr);
        const auto digest = DigestFromHeaderEnd(file.fd(), c.lengthAsked, buffer.data());
        if (!c.digested) {
            EXPECT_EQ(digest, std::nullopt);
            continue;
        }
        const std::string expected = c.fileSize <= static_cast<std::size_t>(kStampedFrom)
                                         ? std::string(kEmptyDigest)
                                         : digestOf(bytes.substr(kStampedFrom));
        EXPECT_EQ(digest, expected);
    }
}

TEST(StampDigest, gives_up_when_told_to_stop) {
    const TempFile file(pattern(static_cast<std::size_t>(kStampedFrom) + 10));
    ASSERT_NE(file.file, nullptr);
    std::vector<unsigned char> buffer(kHashChunkSize);
    // The flag is already false, so the function gives up before its first read.
    const std::atomic<bool> keepGoing{false};
    EXPECT_EQ(DigestFromHeaderEnd(file.fd(), kStampedFrom + 10, buffer.data(), &keepGoing),
              std::nullopt);
}

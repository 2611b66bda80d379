/*
 * Reads a file by offset, leaving its position alone, and digests the bytes after the header area
 * with CMD5, one chunk at a time through the caller's buffer.
 */
#include "common/stamp.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "common/md5.h"

std::size_t ReadAt(int fd, unsigned char* buffer, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        // An interrupted read is retried. End of file (0) or any other error stops the loop, and
        // the shorter count tells the caller.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::optional<std::string> DigestFromHeaderEnd(int fd, std::int64_t length, unsigned char* buffer,
                                               const std::atomic<bool>* keepGoing) {
    CMD5 md5;
    std::int64_t offset = kStampedFrom;
    while (offset < length) {
        // The stop request is checked before each chunk, so stopping waits for at most one read.
        if (keepGoing && !*keepGoing) return std::nullopt;
        const auto chunk = static_cast<std::size_t>(
            std::min<std::int64_t>(length - offset, static_cast<std::int64_t>(kHashChunkSize)));
        if (ReadAt(fd, buffer, chunk, offset) != chunk) return std::nullopt;
        md5.Update(buffer, static_cast<std::uint32_t>(chunk));
        offset += static_cast<std::int64_t>(chunk);
    }
    return md5.Finalize().HexDigest();
}

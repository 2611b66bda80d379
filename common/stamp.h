// MD5Stamp: the integrity stamp of every recording. The MD5 of the bytes from kStampedFrom to the
// end of the file, written as 32 lowercase hexadecimal characters at kStampOffset inside the
// header area; a zero byte at kStampOffset means the file is not stamped yet. The recorder leaves
// the area zero, the stamp service writes it once, the player checks it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr std::int64_t kStampOffset = 1888;
inline constexpr std::size_t kStampSize = 32;
inline constexpr std::int64_t kStampedFrom = 2048;  // the header area ends here
// Bytes read at a time while digesting: one buffer of this size, whatever the recording's size.
inline constexpr std::size_t kHashChunkSize = 524288;

// Reads fd's bytes at offset until size arrived, the file ended or a read failed (the file
// position is left alone); the count read.
std::size_t ReadAt(int fd, unsigned char* buffer, std::size_t size, std::int64_t offset);

// The digest text of fd's bytes from kStampedFrom to length, read by offset (the file position is
// left alone) in chunks through buffer (kHashChunkSize bytes). None when a chunk comes up short
// (the file shrank or a read failed: a digest of part of the file would brand it tampered for
// ever) or when keepGoing, if given, turns false between chunks. A length up to kStampedFrom
// gives the digest of no bytes.
std::optional<std::string> DigestFromHeaderEnd(int fd, std::int64_t length, unsigned char* buffer,
                                               const std::atomic<bool>* keepGoing = nullptr);

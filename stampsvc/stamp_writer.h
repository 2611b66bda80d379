// MD5Stamp: the digest of a recording's bytes from kStampedFrom to its end, written as 32
// lowercase hexadecimal characters at kStampOffset inside the recording's header area. A zero
// byte at kStampOffset means the file is not stamped; a stamped file is never stamped again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::int64_t kStampOffset = 1888;
inline constexpr std::size_t kStampSize = 32;
inline constexpr std::int64_t kStampedFrom = 2048;  // the header area ends here
inline constexpr std::size_t kHashChunkSize = 524288;

// Lets the sender finish with a file it has just closed before the stamp is taken.
inline constexpr std::chrono::milliseconds kStampSettleTime{250};

// Results of WriteFileMD5.
inline constexpr int kStampLeft = 0;     // the file was left as it was
inline constexpr int kStampWritten = 1;  // the stamp was written
// The file is still being recorded (another holder has an exclusive flock on it): a stamp now
// would be wrong for ever, so the caller asks again later.
inline constexpr int kStampBusy = 2;

// Stamps the file that szPath (Windows form through the drive map, or native absolute) names,
// when it is a regular file below the recording roots (see recording_roots.h), at least
// kStampedFrom bytes long and not stamped yet. Every refusal but "already stamped" is reported
// with a line on standard error.
int WriteFileMD5(const char* szPath);

// Text from the network for a line of output: control characters escaped.
std::string PrintableText(std::string_view text);

// The digest text of the bytes from kStampedFrom to length, read from fd in chunks through
// buffer (kHashChunkSize bytes). None when a chunk comes up short: the file shrank or a read
// failed, and a digest of part of the file would brand it tampered for ever.
std::optional<std::string> DigestFromHeaderEnd(int fd, std::int64_t length, unsigned char* buffer);

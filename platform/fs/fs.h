// Small file helpers that the Windows file API gave the programs for free.
//
// Replaces GetDiskFreeSpaceEx, the share modes that kept a file being written from being deleted
// (here the recorder holds an exclusive flock that others test), and atomic replacement of a
// settings file, and CloseHandle: every descriptor the programs open has one owner (UniqueFd).
// Paths are native.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Owns one descriptor (a file, a folder or a socket) and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Bytes available to an unprivileged user on the file system of the path (statvfs:
// f_bavail * f_frsize); none when the query fails.
std::optional<std::uint64_t> freeBytes(const std::string& nativePath);

// The most bytes that can ever be free for an unprivileged user on the file system of the path:
// its size less the blocks reserved for root (statvfs). None when the query fails.
std::optional<std::uint64_t> capacityBytes(const std::string& nativePath);

// True when another open file description holds a flock on the file (a recording in progress).
bool isFileLocked(const std::string& nativePath);

// What writeFileAtomic does with the permissions of a regular file already at the path: keep
// them (an operator may have set them) or give the new file mode all the same (a file whose
// rights others rely on). Whatever else lies at the path (a symlink above all) never lends its
// mode: the rename replaces the link itself and leaves what it points to alone.
enum class ExistingMode { kept, replaced };

// Writes the bytes to a temporary file beside the target, syncs it and renames it over the
// target, so a reader sees the old file or the new one, never half of one. The new file gets
// mode, or the mode of the regular file it replaces as existing says. False on any failure (the
// target is untouched).
bool writeFileAtomic(const std::string& nativePath, std::string_view bytes, unsigned mode = 0644,
                     ExistingMode existing = ExistingMode::kept);

// The whole file; none when it cannot be read.
std::optional<std::string> readFile(const std::string& nativePath);

// A log file kept across starts and bounded: opens it for appending (made with mode 0644 when
// missing), after renaming it to nativePath + rotatedSuffix (replacing the one before) when
// adding `more` bytes would take it past maxBytes, so the two together never hold much more
// than twice that. Each write lands whole at the end, even beside other processes'. -1 when it
// cannot be opened; the caller closes it.
int openAppendingBounded(const std::string& nativePath, std::size_t more, std::size_t maxBytes,
                         const char* rotatedSuffix);

}  // namespace platform

/*
 * Wraps POSIX calls for the platform layer: statvfs for free and usable space, a flock probe for a
 * file another process holds, a temporary-file-then-rename write, a whole-file read and a
 * size-checked log open. Each function opens and closes its own descriptors, except
 * openAppendingBounded, which hands its descriptor to the caller. No state is kept between calls.
 */
#include "platform/fs/fs.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<std::uint64_t> freeBytes(const std::string& nativePath) {
    struct statvfs st {};
    if (::statvfs(nativePath.c_str(), &st) != 0) return std::nullopt;
    // Both factors are widened before multiplying, so large volumes cannot overflow.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::uint64_t> capacityBytes(const std::string& nativePath) {
    struct statvfs st {};
    if (::statvfs(nativePath.c_str(), &st) != 0) return std::nullopt;
    // Reserved blocks are those free to root but not to others; e.g. f_blocks 1000, f_bfree 300,
    // f_bavail 250 gives 50 reserved and a capacity of 950 blocks.
    const std::uint64_t reserved = st.f_bfree > st.f_bavail ? st.f_bfree - st.f_bavail : 0;
    const std::uint64_t blocks = st.f_blocks > reserved ? st.f_blocks - reserved : 0;
    return blocks * static_cast<std::uint64_t>(st.f_frsize);
}

bool isFileLocked(const std::string& nativePath) {
    // O_NOFOLLOW makes a symlink fail to open, so it reads as unlocked.
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    bool locked = false;
    // A shared lock is refused only while an exclusive one is held; any other error counts as
    // unlocked, and a lock won here is dropped at once.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        locked = errno == EWOULDBLOCK;
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return locked;
}

bool writeFileAtomic(const std::string& nativePath, std::string_view bytes, unsigned mode,
                     ExistingMode existing) {
    // lstat: stat would follow a symlink and hand its target's mode to the new file.
    struct stat old {};
    if (existing == ExistingMode::kept && ::lstat(nativePath.c_str(), &old) == 0 &&
        S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }
    // mkostemp fills in the X's in place, so the temporary file sits beside the target, where
    // rename can replace it.
    std::string tmp = nativePath + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A zero-byte write counts as failure so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Syncing before the rename means a crash leaves the old file or the whole new one.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), nativePath.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::optional<std::string> readFile(const std::string& nativePath) {
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

int openAppendingBounded(const std::string& nativePath, std::size_t more, std::size_t maxBytes,
                         const char* rotatedSuffix) {
    struct stat st {};
    // E.g. 900 bytes plus 200 more against a 1000-byte limit rotates; a missing file skips the
    // check.
    if (::stat(nativePath.c_str(), &st) == 0 &&
        static_cast<std::size_t>(st.st_size) + more > maxBytes) {
        ::rename(nativePath.c_str(), (nativePath + rotatedSuffix).c_str());
    }
    return ::open(nativePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace platform

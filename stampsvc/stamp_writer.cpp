#include "stampsvc/stamp_writer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stamp.h"
#include "platform/clock/clock.h"
#include "platform/kwnet/avi_layout.h"
#include "platform/net/socket.h"
#include "platform/paths/paths.h"
#include "stampsvc/recording_roots.h"
#include "stampsvc/settings.h"

namespace {

void reportLeft(const char* szPath, const std::string& why) {
    std::fprintf(stderr, "Sumrook: %s not stamped: %s\n", PrintableText(szPath).c_str(),
                 why.c_str());
}

bool writeAt(int fd, const char* data, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Where an open descriptor really leads; checked after the open, so no link swapped in between
// the check of the path and the open can lead the write elsewhere.
std::optional<std::string> openedPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

// Whether every folder between the root and the file (a recording's day and channel folders)
// can be changed by this user alone: anyone else who may write into them could rename a file
// in for the request and out again before the stamp is written, which no look at names can
// catch, the write going through the descriptor. The recorder makes them without group or
// other write whatever the umask.
std::optional<std::string> refusalOfFolders(const std::string& file, const std::string& root) {
    const uid_t self = ::geteuid();
    for (std::filesystem::path folder = std::filesystem::path(file).parent_path();
         folder.string().size() > root.size() && folder.string().starts_with(root);
         folder = folder.parent_path()) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return std::string("its folder was changed while it was stamped");
        }
        if (st.st_uid != self || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return "its folder " + PrintableText(folder.string()) +
                   " may be written by another user than the suite's";
        }
    }
    return std::nullopt;
}

// Whether the open file is still the recording that the inside name leads to, with no other name.
// Looked at after the lock and again just before the stamp is written: a name can be swapped
// at any moment, but the descriptor's file cannot. When the file has one name at the first look
// (the link count) and the name the descriptor was opened by still exists at the second (the
// path of /proc/self/fd, not "(deleted)"), that one name is the inside one: a file that also
// lives outside would have had two names at the first look, or its inside name would be gone at
// the second. Recording roots are checked on that name, and the inside name the request gave
// must lead to the same file.
std::optional<std::string> refusalAtWrite(int fd, const char* inside,
                                          const std::vector<std::string>& roots) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("the file cannot be examined");
    if (st.st_nlink != 1) return std::string("a file with more than one name");
    const auto opened = openedPath(fd);
    struct stat named {};
    if (!opened || ::lstat(opened->c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        return std::string("its name was changed while it was stamped");
    }
    const auto root = RootOf(*opened, roots);
    if (!root) return std::string("outside the recording folders");
    if (auto why = refusalOfFolders(*opened, *root)) return why;
    if (::lstat(inside, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        return std::string("its name was changed while it was stamped");
    }
    return std::nullopt;
}

}  // namespace

// Paths come from the network: control characters never reach a terminal as they are.
std::string PrintableText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

int WriteFileMD5(const char* szPath) {
    std::this_thread::sleep_for(platform::scaled(kStampSettleTime));

    const auto native = platform::toNativePath(std::string_view(szPath));
    if (!native || native->empty() || native->front() != '/') {
        reportLeft(szPath, "not an absolute path of an available drive");
        return kStampLeft;
    }
    char resolved[PATH_MAX];
    if (!::realpath(native->c_str(), resolved)) {
        reportLeft(szPath, std::strerror(errno));
        return kStampLeft;
    }
    const std::vector<std::string> roots = RecordingRoots(g_strIniPath);
    if (!IsInsideRoots(resolved, roots)) {
        reportLeft(szPath, "outside the recording folders");
        return kStampLeft;
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
        reportLeft(szPath, "not a regular file");
        return kStampLeft;
    }

    // No final link is followed and nothing may block: a FIFO or device swapped in after the
    // checks above must never hang the worker.
    platform::UniqueFd fd(
        ::open(native->c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        reportLeft(szPath, errno == ELOOP ? "a link, not the recording" : std::strerror(errno));
        return kStampLeft;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reportLeft(szPath, "not a regular file");
        return kStampLeft;
    }
    // A hard link is a second name for the same bytes: realpath and /proc/self/fd name the link,
    // so a link below a root to a file elsewhere would pass every check above. A recording has
    // exactly one name.
    if (st.st_nlink != 1) {
        reportLeft(szPath, "a file with more than one name");
        return kStampLeft;
    }
    const auto opened = openedPath(fd.get());
    if (!opened || !IsInsideRoots(*opened, roots)) {
        reportLeft(szPath, "outside the recording folders");
        return kStampLeft;
    }
    // Held until the stamp is written, so a recorder cannot start writing under the digest.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return kStampBusy;
        reportLeft(szPath, std::strerror(errno));
        return kStampLeft;
    }
    if (const auto why = refusalAtWrite(fd.get(), resolved, roots)) {
        reportLeft(szPath, *why);
        return kStampLeft;
    }

    // What the file is, not only where it lies: only a recording begins with the recorder's AVI
    // header, its stamp area inside JUNK padding.
    const auto header = std::make_unique<unsigned char[]>(kwnet::kAviHeaderReadSize);
    const std::size_t headerBytes = ReadAt(fd.get(), header.get(), kwnet::kAviHeaderReadSize, 0);
    if (headerBytes < static_cast<std::size_t>(kStampedFrom)) {
        reportLeft(szPath, "shorter than the header area");
        return kStampLeft;
    }
    if (header[kStampOffset] != 0) return kStampLeft;
    const std::string_view headerText(reinterpret_cast<const char*>(header.get()), headerBytes);
    const auto layout = kwnet::parseAviHeader(headerText);
    if (!layout || !layout->stampInJunk) {
        reportLeft(szPath, "not a recording: it does not begin with the recorder's AVI header");
        return kStampLeft;
    }

    if (::fstat(fd.get(), &st) != 0 || st.st_size < kStampedFrom) {
        reportLeft(szPath, "shorter than the header area");
        return kStampLeft;
    }
    ::posix_fadvise(fd.get(), kStampedFrom, 0, POSIX_FADV_SEQUENTIAL);
    const auto buffer = std::make_unique<unsigned char[]>(kHashChunkSize);
    const auto digest = DigestFromHeaderEnd(fd.get(), st.st_size, buffer.get());
    if (!digest) {
        reportLeft(szPath, "the file came up short while it was read");
        return kStampLeft;
    }
    if (const auto why = refusalAtWrite(fd.get(), resolved, roots)) {
        reportLeft(szPath, *why);
        return kStampLeft;
    }
    if (!writeAt(fd.get(), digest->data(), kStampSize, kStampOffset)) {
        reportLeft(szPath, std::string("the stamp cannot be written: ") + std::strerror(errno));
        return kStampLeft;
    }
    return kStampWritten;
}

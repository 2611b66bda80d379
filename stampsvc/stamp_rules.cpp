#include "stampsvc/stamp_rules.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stamp.h"
#include "platform/kwnet/avi_layout.h"
#include "platform/net/socket.h"
#include "platform/paths/paths.h"
#include "stampsvc/recording_roots.h"
#include "stampsvc/stamp_writer.h"

namespace {

StampRefusal passing(std::string why) { return {std::move(why), false}; }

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
// other write whatever the umask. A sticky folder open to others is refused as open: its bit
// keeps others from renaming the suite's files, not their own.
std::optional<StampRefusal> refusalOfFolders(const std::string& file, const std::string& root) {
    const uid_t self = ::geteuid();
    for (std::filesystem::path folder = std::filesystem::path(file).parent_path();
         folder.string().size() > root.size() && folder.string().starts_with(root);
         folder = folder.parent_path()) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return passing("its folder was changed while it was stamped");
        }
        if (st.st_uid != self) {
            return StampRefusal{"its folder " + PrintableText(folder.string()) +
                                " belongs to another user than the suite's"};
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return StampRefusal{"its folder " + PrintableText(folder.string()) +
                                " may be written by another user than the suite's"};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<StampRefusal> RefusalOfPath(std::string_view szPath,
                                          const std::vector<std::string>& roots,
                                          std::string& native, std::string& resolved) {
    const auto nativePath = platform::toNativePath(szPath);
    if (!nativePath || nativePath->empty() || nativePath->front() != '/') {
        return StampRefusal{"not an absolute path of an available drive"};
    }
    native = *nativePath;
    char real[PATH_MAX];
    if (!::realpath(native.c_str(), real)) return passing(std::strerror(errno));
    resolved = real;
    if (!IsInsideRoots(resolved, roots)) return StampRefusal{"outside the recording folders"};
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return passing(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return StampRefusal{"not a regular file"};
    return std::nullopt;
}

std::optional<StampRefusal> RefusalOfOpenFile(int fd, const std::string& resolved,
                                              const std::vector<std::string>& roots) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return passing("the file cannot be examined");
    if (!S_ISREG(st.st_mode)) return StampRefusal{"not a regular file"};
    // A hard link is a second name for the same bytes: realpath and /proc/self/fd name the link,
    // so a link below a root to a file elsewhere would pass every other look. A recording has
    // exactly one name.
    if (st.st_nlink != 1) return StampRefusal{"a file with more than one name"};
    // When the file has one name here and the name the descriptor was opened by still exists
    // (the path of /proc/self/fd, not "(deleted)"), that one name is the inside one: a file that
    // also lives outside would have had two names at the first look, or its inside name would be
    // gone at the second.
    const auto opened = openedPath(fd);
    struct stat named {};
    if (!opened || ::lstat(opened->c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        return passing("its name was changed while it was stamped");
    }
    const auto root = RootOf(*opened, roots);
    if (!root) return StampRefusal{"outside the recording folders"};
    if (auto why = refusalOfFolders(*opened, *root)) return why;
    if (::lstat(resolved.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        return passing("its name was changed while it was stamped");
    }
    return std::nullopt;
}

std::optional<StampRefusal> RefusalOfHeader(int fd, bool& stamped) {
    stamped = false;
    const auto header = std::make_unique<unsigned char[]>(kwnet::kAviHeaderReadSize);
    const std::size_t headerBytes = ReadAt(fd, header.get(), kwnet::kAviHeaderReadSize, 0);
    if (headerBytes < static_cast<std::size_t>(kStampedFrom)) {
        return StampRefusal{"shorter than the header area"};
    }
    if (header[kStampOffset] != 0) {
        stamped = true;
        return std::nullopt;
    }
    if (!kwnet::stampableRecording(
            std::string_view(reinterpret_cast<const char*>(header.get()), headerBytes))) {
        return StampRefusal{"not a recording: it does not begin with the recorder's AVI header"};
    }
    return std::nullopt;
}

std::optional<StampRefusal> StampRefusalOf(std::string_view path,
                                           const std::vector<std::string>& roots) {
    std::string native, resolved;
    if (auto why = RefusalOfPath(path, roots, native, resolved)) return why;
    // Read only: a write-open would tell the client's own watch that the file was written.
    const platform::UniqueFd fd(
        ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return errno == ELOOP ? StampRefusal{"a link, not the recording"}
                              : passing(std::strerror(errno));
    }
    if (auto why = RefusalOfOpenFile(fd.get(), resolved, roots)) return why;
    bool stamped = false;
    return RefusalOfHeader(fd.get(), stamped);
}

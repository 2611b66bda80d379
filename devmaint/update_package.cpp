#include "devmaint/update_package.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/net/socket.h"
#include "platform/paths/paths.h"

namespace morvex {
namespace {

// Opened without blocking: a FIFO named as the package would otherwise hang the caller in open
// for ever, or the upgrade thread and with it the unload that waits for that thread. Only a
// regular file is a package; notRegular tells that refusal from a failed open.
platform::UniqueFd openPackage(const char* path, bool* notRegular = nullptr) {
    const auto native = platform::toNativePath(std::string_view(path));
    if (!native) return {};
    platform::UniqueFd fd(::open(native->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        if (notRegular) *notRegular = true;
        return {};
    }
    return fd;
}

// Reads until size bytes or the end of the file; the count read, -1 on an error.
std::int64_t readAt(int fd, void* buffer, std::size_t size, std::int64_t offset) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// The size field: octal digits ended by NUL or space within the field.
std::optional<std::int64_t> parseSizeField(const std::uint8_t* field) {
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < kTarSizeFieldSize && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + (field[i] - '0');
    }
    if (i == 0 || i == kTarSizeFieldSize) return std::nullopt;
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
    return value;
}

// Messages go to the host's standard output at once, so they stay in order with its own.
template <typename... Args>
void report(const char* format, Args... args) {
    std::printf(format, args...);
    std::fflush(stdout);
}

}  // namespace

std::int32_t updateFileType(std::string_view name) {
    for (int type = 0; type < kMaxUpdateItems; ++type) {
        if (g_updateFileNames[static_cast<std::size_t>(type)] == name) return type;
    }
    return kMaxUpdateItems;
}

bool ParseUpdateFile(const char* path, RQUpdateItems& items) {
    bool notRegular = false;
    const platform::UniqueFd fd = openPackage(path, &notRegular);
    if (notRegular) {
        report("updatefile %s is not a regular file\n", path);
        return false;
    }
    if (!fd) {
        report("open %s is error\n", path);
        return false;
    }
    struct stat st {};
    const std::int64_t packageSize = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;

    bool usable = true;
    int count = 0;
    std::int64_t headerOffset = 0;
    for (;;) {
        std::uint8_t header[kTarBlockSize];
        if (readAt(fd.get(), header, sizeof(header), headerOffset) !=
            static_cast<std::int64_t>(sizeof(header))) {
            report("1updatefile %s is not tar\n", path);
            return false;
        }
        if (header[0] == 0) break;
        if (count == kMaxUpdateItems) {
            report("updatefile %s has more than %d files\n", path, kMaxUpdateItems);
            return false;
        }
        if (std::memcmp(header + kTarMagicOffset, kTarMagic.data(), kTarMagic.size()) != 0) {
            report("2updatefile %s is not tar\n", path);
            return false;
        }
        const auto* nameField = reinterpret_cast<const char*>(header + kTarNameOffset);
        const std::string_view name(nameField, ::strnlen(nameField, kTarNameSize));
        if (count == 0 && name != g_updateFileNames[kInstallInfoType]) {
            report("updatefile %s first file is not\n", path);
            usable = false;
        }
        const auto size = parseSizeField(header + kTarSizeOffset);
        if (!size) {
            report("updatefile %s file %d has a bad size\n", path, count);
            return false;
        }
        const std::int64_t dataOffset = headerOffset + static_cast<std::int64_t>(kTarBlockSize);
        const std::int64_t dataEnd = dataOffset + *size;
        if (dataEnd > packageSize || dataEnd > std::numeric_limits<std::int32_t>::max()) {
            report("updatefile %s file %d runs past the end\n", path, count);
            return false;
        }
        items[static_cast<std::size_t>(count)] = {1, updateFileType(name),
                                                  static_cast<std::int32_t>(dataOffset),
                                                  static_cast<std::int32_t>(*size)};
        ++count;
        const auto block = static_cast<std::int64_t>(kTarBlockSize);
        headerOffset = (dataEnd + block - 1) / block * block;
        if (headerOffset >= packageSize) break;
    }
    if (count == 0) {
        report("updatefile %s has no file\n", path);
        return false;
    }
    return usable;
}

bool readMemberData(const char* path, const RQUpdateItem& item, MemberData& data) {
    data = {};
    const platform::UniqueFd fd = openPackage(path);
    if (!fd || item.size < 0) return false;
    const auto size = static_cast<std::size_t>(item.size);
    // Without the exception, so running out of memory is an answer here like a short read.
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) return false;
    if (readAt(fd.get(), bytes.get(), size, item.dataOffset) != static_cast<std::int64_t>(size)) {
        return false;
    }
    data.bytes = std::move(bytes);
    data.size = size;
    return true;
}

}  // namespace morvex

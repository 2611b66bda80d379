// Feeds arbitrary bytes to the update package walk as a package file. The walk must refuse or
// accept every input without a fault, and what it accepts must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "devmaint/update_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    morvex::RQUpdateItems items{};
    if (morvex::ParseUpdateFile(path.c_str(), items)) {
        if (!items[0].present || items[0].type != morvex::kInstallInfoType) std::abort();
        for (const auto& item : items) {
            if (!item.present) continue;
            if (item.size < 0 || item.dataOffset < 0 ||
                static_cast<std::size_t>(item.dataOffset) + static_cast<std::size_t>(item.size) >
                    size) {
                std::abort();
            }
            morvex::MemberData member;
            if (!morvex::readMemberData(path.c_str(), item, member) ||
                member.size != static_cast<std::size_t>(item.size)) {
                std::abort();
            }
        }
    }
    ::close(fd);
    return 0;
}

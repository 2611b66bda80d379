// The update package: a ustar archive whose first member is "Install.xml", followed by the images
// to write. Only the name, size and magic of each header are read; the checksum, type flag and
// the other fields are not, so a package is taken as the device's tools make it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace morvex {

inline constexpr std::size_t kTarBlockSize = 512;
inline constexpr std::size_t kTarNameOffset = 0;
inline constexpr std::size_t kTarNameSize = 100;
inline constexpr std::size_t kTarSizeOffset = 124;
inline constexpr std::size_t kTarSizeFieldSize = 12;
inline constexpr std::size_t kTarMagicOffset = 257;
inline constexpr std::string_view kTarMagic{"ustar", 5};

inline constexpr int kMaxUpdateItems = 11;
inline constexpr std::int32_t kInstallInfoType = 0;

// One package member.
struct RQUpdateItem {
    std::int32_t present = 0;  // 1 when the entry is used
    std::int32_t type = 0;     // index of the name in g_updateFileNames
    std::int32_t dataOffset = 0;
    std::int32_t size = 0;
};

using RQUpdateItems = std::array<RQUpdateItem, kMaxUpdateItems>;

// A member's type is the index of its name among the first kMaxUpdateItems names; any other name,
// the last two included, gets type kMaxUpdateItems. Only type 0 is sent its own way; every other
// member, listed or not, is sent as an image.
inline constexpr std::array<std::string_view, 13> g_updateFileNames{
    "Install.xml",      "u-boot.bin.img",      "romfs-x.cramfs.img", "user-x.cramfs.img",
    "web-x.cramfs.img", "custom-x.cramfs.img", "logo-x.cramfs.img",  "/dev/mtd/0",
    "/dev/mtd/1",       "/dev/mtd/2",          "/dev/mtd/3",         "/dev/mtd/4",
    "/dev/mtd/5"};

std::int32_t updateFileType(std::string_view name);

// Walks the package at the path (Windows form or native) into items, which the caller cleared.
// False when the package cannot be used; the reason is printed on standard output. A package is
// refused when it is not a regular file (a FIFO or device is never waited on), not a ustar
// archive, its first member is not "Install.xml", it has no member or more than kMaxUpdateItems,
// a size field is not octal digits ended by NUL or space, or a member's data would run past the
// end of the file.
bool ParseUpdateFile(const char* path, RQUpdateItems& items);

// A member's data, read whole from the package.
struct MemberData {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// False when the package can no longer be read there in full (or is no longer a regular file) or
// memory runs out; the data is then
// left empty, so nothing that was not read from the package can be sent.
bool readMemberData(const char* path, const RQUpdateItem& item, MemberData& data);

}  // namespace morvex

/*
 * Reads the device list file. It checks a 4-byte magic in a fixed header and takes three
 * little-endian record counts from that header. It skips the blocks of the first two kinds and
 * turns each record of the third kind into a DeviceEntry keyed by its key field. Fields are
 * zero-terminated UTF-8, decoded leniently and cut to a maximum number of characters.
 */
#include "player/core/device_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/text.h"
#include "platform/paths/paths.h"

namespace {

std::uint32_t getLE32(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Each byte goes through unsigned char so that a value such as 0x80 is not sign-extended;
        // byte i lands at bits 8i, which makes the result little-endian.
        value |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
}

// A zero-terminated UTF-8 field (the whole field when no zero ends it), cut to max characters.
std::wstring fieldText(const char* field, std::size_t size, std::size_t maxChars) {
    // strnlen stops at size when no zero ends the field.
    const std::size_t len = ::strnlen(field, size);
    std::wstring text = Utf8ToWideLenient(std::string_view(field, len));
    // The cut counts decoded wide characters, not bytes.
    if (text.size() > maxChars) text.resize(maxChars);
    return text;
}

bool readExactly(std::ifstream& in, char* buffer, std::size_t size) {
    in.read(buffer, static_cast<std::streamsize>(size));
    // A gcount below size means the file ended early.
    return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

bool ReadDeviceList(const std::wstring& path, DeviceMap& devices) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    std::ifstream in(*native, std::ios::binary);
    if (!in) return false;

    char header[kDeviceListHeaderBytes];
    if (!readExactly(in, header, sizeof header) || std::memcmp(header, kDeviceListMagic, 4) != 0) {
        std::fprintf(stderr, "Lumbrel: %s is not a device list\n", native->c_str());
        return false;
    }
    const std::uint32_t countA =
        std::min(getLE32(header + kDeviceListCountAOffset), kDeviceListMaxBlocksA);
    const std::uint32_t countB = getLE32(header + kDeviceListCountBOffset);
    const std::uint32_t countC = getLE32(header + kDeviceListCountCOffset);

    // Skipping by reading, not seeking, so a count larger than the file shows as a short read.
    char block[kDeviceListBlockABytes > kDeviceListRecordBytes ? kDeviceListBlockABytes
                                                               : kDeviceListRecordBytes];
    for (std::uint32_t i = 0; i < countA; ++i) {
        if (!readExactly(in, block, kDeviceListBlockABytes)) return false;
    }
    for (std::uint32_t i = 0; i < countB; ++i) {
        if (!readExactly(in, block, kDeviceListBlockBBytes)) return false;
    }
    for (std::uint32_t i = 0; i < countC; ++i) {
        if (!readExactly(in, block, kDeviceListRecordBytes)) {
            std::fprintf(stderr, "Lumbrel: %s ends inside device record %u\n", native->c_str(), i);
            return false;
        }
        DeviceEntry entry;
        entry.szKey =
            fieldText(block + kDeviceListKeyOffset, kDeviceListKeyBytes, kMaxDeviceKeyChars);
        // A name field whose first byte is zero leaves szName empty.
        if (block[kDeviceListNameOffset] != 0) {
            entry.szName =
                fieldText(block + kDeviceListNameOffset, kDeviceListNameBytes, kMaxDeviceNameChars);
        }
        // operator[] overwrites, so the last record with a given key wins.
        devices[entry.szKey] = entry;
    }
    return true;
}

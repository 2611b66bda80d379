/*
 * Builds the bytes of the device list file and writes them through platform::writeFileAtomic with
 * mode 0644. EncodeDeviceList lays out a header of the magic and three little-endian counts, then
 * one zero-filled record per device holding its IP and name. WriteDeviceList writes those bytes
 * directly. SyncDeviceList runs inside InWriteTransaction: it first deletes leftover temporary
 * files, then rewrites the file only when its bytes differ from the database's devices.
 */
#include "oxa/device_list_file.h"

#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "player/core/device_list.h"

namespace oxa {
namespace {

constexpr unsigned kDeviceListMode = 0644;
constexpr std::size_t kTempSuffixChars = 6;  // mkstemp's XXXXXX

void putUint32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    // Little-endian: byte i holds bits 8i to 8i+7, so a count of 258 (0x102) is stored as 02 01 00
    // 00.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Copies the text into a zero-filled field, leaving room for its terminator.
void putText(std::string& bytes, std::size_t offset, std::size_t fieldBytes,
             std::string_view text) {
    // Cutting to fieldBytes - 1 keeps the field's last byte at the zero the buffer was filled
    // with, which acts as the terminator.
    const std::string_view cut = CutUtf8(text, fieldBytes - 1);
    std::memcpy(bytes.data() + offset, cut.data(), cut.size());
}

}  // namespace

std::string EncodeDeviceList(const std::vector<DeviceRecord>& devices) {
    // Zero-filled, so every unused field byte and every terminator is already zero; two devices
    // give a size of the header plus two records.
    std::string bytes(kDeviceListHeaderBytes + devices.size() * kDeviceListRecordBytes, '\0');
    std::memcpy(bytes.data(), kDeviceListMagic, 4);
    // The first two counts stay zero because the file carries no blocks of those kinds.
    putUint32(bytes, kDeviceListCountAOffset, 0);
    putUint32(bytes, kDeviceListCountBOffset, 0);
    putUint32(bytes, kDeviceListCountCOffset, static_cast<std::uint32_t>(devices.size()));
    std::size_t record = kDeviceListHeaderBytes;
    for (const DeviceRecord& d : devices) {
        putText(bytes, record + kDeviceListKeyOffset, kDeviceListKeyBytes, d.ip);
        putText(bytes, record + kDeviceListNameOffset, kDeviceListNameBytes, d.name);
        record += kDeviceListRecordBytes;
    }
    return bytes;
}

bool WriteDeviceList(const std::filesystem::path& file, const std::vector<DeviceRecord>& devices,
                     Failure& failure) {
    std::error_code ec;
    // A folder that cannot be created is not reported here; the write below then fails and reports
    // it.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (!platform::writeFileAtomic(file.string(), EncodeDeviceList(devices), kDeviceListMode)) {
        failure = {kExitFailed, "cannot write " + file.string()};
        return false;
    }
    return true;
}

bool SyncDeviceList(const std::string& dbPath, const std::filesystem::path& file,
                    Failure& failure) {
    return InWriteTransaction(dbPath, failure, [&file](CppSQLite3DB& db, Failure& f) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        // platform::writeFileAtomic's temporary files: the name, a dot and six characters.
        const std::string prefix = file.filename().string() + ".";
        for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // For the file rgn_dev.bin, the prefix is "rgn_dev.bin.", so only names of exactly
            // that prefix plus six characters match. A failed removal sets ec, which ends the
            // loop.
            if (name.size() == prefix.size() + kTempSuffixChars && name.starts_with(prefix))
                std::filesystem::remove(it->path(), ec);
        }
        const std::string bytes = EncodeDeviceList(ReadDevices(db));
        // A file that already holds these bytes is left untouched, so a sync with nothing to
        // repair writes nothing.
        if (platform::readFile(file.string()) == bytes) return true;
        if (platform::writeFileAtomic(file.string(), bytes, kDeviceListMode)) return true;
        f = {kExitFailed, "cannot write " + file.string()};
        return false;
    });
}

}  // namespace oxa

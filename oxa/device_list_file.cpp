#include "oxa/device_list_file.h"

#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "player/core/device_list.h"

namespace oxa {
namespace {

constexpr unsigned kDeviceListMode = 0644;

void putUint32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Copies the text into a zero-filled field, leaving room for its terminator.
void putText(std::string& bytes, std::size_t offset, std::size_t fieldBytes,
             std::string_view text) {
    const std::string_view cut = CutUtf8(text, fieldBytes - 1);
    std::memcpy(bytes.data() + offset, cut.data(), cut.size());
}

}  // namespace

std::string EncodeDeviceList(const std::vector<DeviceRecord>& devices) {
    std::string bytes(kDeviceListHeaderBytes + devices.size() * kDeviceListRecordBytes, '\0');
    std::memcpy(bytes.data(), kDeviceListMagic, 4);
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
    std::filesystem::create_directories(file.parent_path(), ec);
    if (!platform::writeFileAtomic(file.string(), EncodeDeviceList(devices), kDeviceListMode)) {
        failure = {kExitFailed, "cannot write " + file.string()};
        return false;
    }
    return true;
}

}  // namespace oxa

// What a device must receive, written out byte by byte from the protocol's description, and the
// scripts of a device that accepts every step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "devmaint/tests/fake_device.h"
#include "devmaint/tests/package_builder.h"

namespace fakedev {

inline constexpr std::size_t kBlockSize = 32;
inline constexpr std::size_t kVersionExchangeSize = 64;
inline constexpr std::size_t kInstallInfoPrefixSize = 40;
inline constexpr std::uint8_t kVersionReply = 0xD7;
inline constexpr std::uint8_t kInstallReply = 0xD8;
inline constexpr std::uint8_t kImageStartReply = 0xBA;
inline constexpr std::uint8_t kImageDataReply = 0xDA;
inline constexpr std::uint8_t kAccepted = 1;
inline constexpr std::uint8_t kRefused = 0;

inline Bytes commandBlock(std::uint8_t code, std::uint32_t argument = 0) {
    Bytes b(kBlockSize, 0);
    b[0] = code;
    b[4] = static_cast<std::uint8_t>(argument >> 24);
    b[5] = static_cast<std::uint8_t>(argument >> 16);
    b[6] = static_cast<std::uint8_t>(argument >> 8);
    b[7] = static_cast<std::uint8_t>(argument);
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// 0xD7 with argument 8, then "1.0.0.0" in a 32-byte block.
inline Bytes versionExchange() {
    Bytes version(kBlockSize, 0);
    const char text[] = "1.0.0.0";
    std::copy(text, text + 7, version.begin());
    return concat({commandBlock(0xD7, 8), version});
}

// 0xD8, the 8-byte header (type 0, size), the data.
inline Bytes installInfoExchange(const Bytes& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    const Bytes header{0,
                       0,
                       0,
                       0,
                       static_cast<std::uint8_t>(n >> 24),
                       static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n)};
    return concat({commandBlock(0xD8), header, data});
}

// 0xC7, then the data.
inline Bytes imageExchange(const Bytes& data) { return concat({commandBlock(0xC7), data}); }

inline Script versionAccepted() {
    return {readBytes(kVersionExchangeSize), reply(kVersionReply, kAccepted)};
}
inline Script installAccepted(std::size_t size) {
    return {readBytes(kInstallInfoPrefixSize + size), reply(kInstallReply, kAccepted)};
}
inline Script imageAccepted(std::size_t size) {
    return {readBytes(kBlockSize), reply(kImageStartReply, kAccepted), readBytes(size),
            reply(kImageDataReply, kAccepted)};
}

// Scripts of a device that accepts the whole package: the version check, then each member.
inline std::vector<Script> acceptingDevice(const std::vector<Member>& members) {
    std::vector<Script> scripts{versionAccepted()};
    for (const auto& m : members) {
        scripts.push_back(m.name == "Install.xml" && scripts.size() == 1
                              ? installAccepted(m.data.size())
                              : imageAccepted(m.data.size()));
    }
    return scripts;
}

}  // namespace fakedev

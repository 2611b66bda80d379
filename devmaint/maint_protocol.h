// The device maintenance protocol: one TCP connection to the device's port per exchange, 32-byte
// command blocks, replies of at most 128 bytes, and member data in chunks of at most 1500 bytes.
// Numbers are big-endian.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morvex {

inline constexpr std::uint16_t kDevicePort = 10002;

inline constexpr std::size_t kCommandBlockSize = 32;
inline constexpr std::size_t kCommandArgumentOffset = 4;
inline constexpr std::size_t kVersionBlockSize = 32;
inline constexpr std::size_t kMemberHeaderSize = 8;
inline constexpr std::size_t kReplyBlockSize = 128;
inline constexpr std::size_t kReplyOutcomeOffset = 8;
inline constexpr std::size_t kDataChunkSize = 1500;

inline constexpr std::uint8_t RQ_CMD_REBOOT = 0xD6;
inline constexpr std::uint8_t RQ_CMD_CHECK_VERSION = 0xD7;
inline constexpr std::uint8_t RQ_CMD_INSTALL_INFO = 0xD8;
inline constexpr std::uint8_t RQ_CMD_START_IMAGE = 0xC7;

// The version text travels in a 32-byte block; the check's argument is its length with the NUL.
inline constexpr char kProtocolVersion[] = "1.0.0.0";
inline constexpr std::uint32_t kCheckVersionArgument = sizeof(kProtocolVersion);

// Reply codes that carry an outcome flag; any other reply leaves the outcome as it was.
inline constexpr std::array<std::uint8_t, 4> kOutcomeReplyCodes{0xBA, 0xD7, 0xD8, 0xDA};

// g_nReplyOutcome values.
inline constexpr std::int32_t kOutcomeNone = 0;
inline constexpr std::int32_t kOutcomeAccepted = 1;
inline constexpr std::int32_t kOutcomeRefused = 2;

// How long the library waits for a device. A reboot or version check is answered at once; the
// device answers a start of an image and the end of a member's data only after writing its flash,
// and giving up on that early can leave it half written, so those waits are long. Every wait goes
// through platform::scaled.
inline constexpr std::chrono::milliseconds kConnectWait{5000};
inline constexpr std::chrono::milliseconds kCommandWait{10000};
inline constexpr std::chrono::milliseconds kFlashWait{10 * 60 * 1000};
inline constexpr std::chrono::milliseconds kPauseAfterMember{1000};

using RQCommandBlock = std::array<std::uint8_t, kCommandBlockSize>;
using RQVersionBlock = std::array<std::uint8_t, kVersionBlockSize>;
using RQMemberHeader = std::array<std::uint8_t, kMemberHeaderSize>;
// One receive: byte 0 is the reply code, byte kReplyOutcomeOffset the outcome flag.
using RQReplyBlock = std::array<std::uint8_t, kReplyBlockSize>;

inline void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

inline RQCommandBlock makeCommandBlock(std::uint8_t command, std::uint32_t argument = 0) {
    RQCommandBlock block{};
    block[0] = command;
    putBigEndian32(block.data() + kCommandArgumentOffset, argument);
    return block;
}

inline RQVersionBlock makeVersionBlock() {
    RQVersionBlock block{};
    for (std::size_t i = 0; kProtocolVersion[i] != '\0'; ++i) {
        block[i] = static_cast<std::uint8_t>(kProtocolVersion[i]);
    }
    return block;
}

inline RQMemberHeader makeMemberHeader(std::uint32_t type, std::uint32_t size) {
    RQMemberHeader header{};
    putBigEndian32(header.data(), type);
    putBigEndian32(header.data() + 4, size);
    return header;
}

// The outcome a reply sets, or the one before when its code carries none.
inline std::int32_t replyOutcome(const RQReplyBlock& reply, std::int32_t before) {
    for (const std::uint8_t code : kOutcomeReplyCodes) {
        if (reply[0] == code) {
            return reply[kReplyOutcomeOffset] != 0 ? kOutcomeAccepted : kOutcomeRefused;
        }
    }
    return before;
}

}  // namespace morvex

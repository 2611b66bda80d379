// One connection to a device's maintenance port. Sends never raise SIGPIPE, so a device that
// hangs up cannot end the host program; every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "devmaint/maint_protocol.h"
#include "platform/net/socket.h"

namespace morvex {

class DeviceLink {
public:
    enum class OpenResult { ok, noSocket, noConnection };

    OpenResult open(const char* deviceIp, std::chrono::milliseconds connectWait);
    // True when every byte was handed to the socket within the wait.
    bool send(const void* data, std::size_t size, std::chrono::milliseconds wait);
    template <std::size_t N>
    bool send(const std::array<std::uint8_t, N>& block, std::chrono::milliseconds wait) {
        return send(block.data(), N, wait);
    }
    // One receive of at most kReplyBlockSize bytes into the zeroed reply; false when nothing
    // arrived within the wait (the device hung up, the connection failed or it stayed silent).
    bool receive(RQReplyBlock& reply, std::chrono::milliseconds wait);
    void close() { fd_.reset(); }

private:
    platform::UniqueFd fd_;
};

}  // namespace morvex

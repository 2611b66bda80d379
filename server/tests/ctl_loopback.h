// Loopback helpers for the control-port tests: a private 127.x.y.z address per test, so the real
// ports 20011 to 20013 can be used while other tests run in parallel, and a client that writes
// raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/net/socket.h"
#include "server/core/control_port.h"

namespace testsupport {

inline constexpr std::chrono::milliseconds kEventually{10000};

// A random address of 127.0.0.0/8 (all of it is loopback on Linux), away from 127.0.0.1.
inline std::string privateLoopback() {
    std::random_device rd;
    std::uniform_int_distribution<int> part(1, 254);
    return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." +
           std::to_string(part(rd));
}

inline platform::UniqueFd connectTo(const std::string& address, int port) {
    return platform::connectTcp(address, static_cast<std::uint16_t>(port), kEventually);
}

inline bool sendBytes(int fd, const void* data, std::size_t size) {
    return platform::sendAll(fd, data, size, kEventually);
}

inline ControlFrame frameOf(std::int8_t code, std::int32_t devId, const char* ip = "",
                            const char* user = "", const char* password = "") {
    __ControlCommand c;
    c.nCommand = code;
    c.DevID = devId;
    std::snprintf(c.IPAddr, sizeof(c.IPAddr), "%s", ip);
    std::snprintf(c.UserName, sizeof(c.UserName), "%s", user);
    std::snprintf(c.Password, sizeof(c.Password), "%s", password);
    return EncodeControlCommand(c);
}

}  // namespace testsupport

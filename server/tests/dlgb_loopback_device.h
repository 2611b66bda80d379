// A stand-in for the devices that answer a search: a UDP socket on 127.0.0.1 (a free port) that
// records every request and answers the first one with a scripted list of datagrams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/net/socket.h"
#include "server/core/device_search.h"

namespace dlgbtest {

using Bytes = std::vector<std::uint8_t>;

inline void putLe32(Bytes& b, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A payload as a device sends it: the listed fields at their offsets, the rest zero.
inline Bytes devicePayload(const std::string& ip, std::int32_t port, const std::string& name,
                           std::int32_t devType = 7, std::uint32_t tag = kSearchDeviceTag,
                           std::size_t size = kSearchDevInfoBytes) {
    Bytes p(std::max(size, kSearchDevInfoBytes), 0);
    putLe32(p, kSearchDevTypeOffset, static_cast<std::uint32_t>(devType));
    putLe32(p, kSearchPortOffset, static_cast<std::uint32_t>(port));
    std::memcpy(p.data() + kSearchNameOffset, name.data(), std::min(name.size(), kSearchNameBytes));
    std::memcpy(p.data() + kSearchIpOffset, ip.data(), std::min(ip.size(), kSearchIpBytes));
    putLe32(p, kSearchTagOffset, tag);
    p.resize(size);
    return p;
}

// A reply datagram: the header with the payload's length (or the length given), then the payload.
inline Bytes reply(const Bytes& payload, std::int64_t claimedLength = -1) {
    Bytes d(kSearchHeaderBytes, 0);
    d[0] = 0x51;
    d[1] = 0xA8;
    putLe32(d, kSearchLengthOffset,
            static_cast<std::uint32_t>(claimedLength < 0 ? payload.size() : claimedLength));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

class LoopbackDevice {
public:
    explicit LoopbackDevice(std::vector<Bytes> script) : script_(std::move(script)) {
        fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        port_ = platform::localPort(fd_.get());
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackDevice() {
        stop_ = true;
        thread_.join();
    }
    LoopbackDevice(const LoopbackDevice&) = delete;
    LoopbackDevice& operator=(const LoopbackDevice&) = delete;

    std::uint16_t port() const { return port_; }
    // Where a search must go to reach this device, from a free local port.
    SearchTarget target() const {
        SearchTarget t;
        t.address = "127.0.0.1";
        t.devicePort = port_;
        t.localPort = 0;
        return t;
    }
    std::vector<Bytes> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        Bytes buf(2048);
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            bool first = false;
            {
                std::lock_guard lock(mutex_);
                requests_.emplace_back(buf.begin(), buf.begin() + n);
                first = requests_.size() == 1;
            }
            if (!first) continue;
            for (const Bytes& d : script_) {
                ::sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    std::vector<Bytes> script_;
    platform::UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

}  // namespace dlgbtest

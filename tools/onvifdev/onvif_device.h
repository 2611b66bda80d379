// A minimal ONVIF device service for tests and the demo: it answers SetSystemDateAndTime on
// loopback, checks the WS-Security password digest against its own credentials, and records the
// UTC time it was given. Everything else gets a SOAP fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/net/socket.h"
#include "platform/onvif/onvif_clock.h"

namespace tools {

class OnvifDevice {
public:
    // Listens on the address (loopback) and port (0 picks a free one).
    OnvifDevice(const std::string& address, std::uint16_t port, std::string user,
                std::string password);
    ~OnvifDevice();
    OnvifDevice(const OnvifDevice&) = delete;
    OnvifDevice& operator=(const OnvifDevice&) = delete;

    bool listening() const { return static_cast<bool>(listener_); }
    std::uint16_t port() const { return port_; }
    std::string serviceUrl() const;

    std::optional<platform::onvif::UtcDateTime> lastTimeSet() const;
    int refusals() const { return refusals_; }
    int requests() const { return requests_; }
    // Called on the service's thread with every time it is given.
    void onTimeSet(std::function<void(const platform::onvif::UtcDateTime&)> callback);
    // Stop answering (connections are accepted and then left silent) or answer again.
    void setSilent(bool silent) { silent_ = silent; }

private:
    void serve();
    void handle(int fd);

    std::string address_;
    std::string user_;
    std::string password_;
    platform::UniqueFd listener_;
    platform::UniqueFd wake_[2];
    std::uint16_t port_ = 0;
    std::atomic<bool> silent_{false};
    std::atomic<int> refusals_{0};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::optional<platform::onvif::UtcDateTime> lastTime_;
    std::function<void(const platform::onvif::UtcDateTime&)> onTimeSet_;
    std::thread thread_;
};

}  // namespace tools

// A scriptable device for the maintenance library's tests: it listens on the maintenance port of
// its own loopback address, takes one connection at a time, and on each follows the script of that
// connection (read so many bytes, send a reply, run a test's action, hang up). After its script it
// reads until the library hangs up. It records every byte it receives, per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.h"

namespace fakedev {

inline constexpr std::uint16_t kMaintenancePort = 10002;
inline constexpr std::size_t kReplySize = 32;
inline constexpr std::size_t kReplyFlagOffset = 8;
// For conditions that hold soon on any machine; only a fault makes a test wait this long.
inline constexpr std::chrono::milliseconds kEventually{30000};

// Listens on the maintenance port of 127.0.0.N for an N that no other running test holds, and
// stores the address in ip; throws when every address is taken.
platform::UniqueFd listenOnFreeAddress(std::string& ip, int backlog = 16);

struct Step {
    enum class Kind { read, reply, hangUp, run };
    Kind kind = Kind::read;
    std::size_t bytes = 0;
    std::uint8_t code = 0;
    std::uint8_t flag = 0;
    std::function<void()> action;
};

// Reads exactly this many bytes (fewer when the library hangs up first).
Step readBytes(std::size_t bytes);
// Sends a 32-byte reply block: the code in byte 0, the outcome flag in byte 8.
Step reply(std::uint8_t code, std::uint8_t flag);
// Closes the connection at once, unread bytes and all.
Step hangUp();
// Runs the action on the device's thread, e.g. to hold a reply back until a test opens a gate.
Step run(std::function<void()> action);

using Script = std::vector<Step>;

struct Connection {
    std::vector<std::uint8_t> received;
};

class FakeDevice {
public:
    // Scripts in the order the connections arrive; a connection beyond them is only read.
    explicit FakeDevice(std::vector<Script> scripts = {});
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // The device's address: 127.0.0.N with an N no other running test holds.
    const std::string& ip() const { return ip_; }

    // The connections that have ended, once count of them have or the wait has passed.
    std::vector<Connection> waitForConnections(std::size_t count,
                                               std::chrono::milliseconds wait = kEventually);
    // Connections accepted so far, ended or not.
    std::size_t accepted() const { return accepted_.load(); }

private:
    void serve();
    void handle(int fd, const Script& script, Connection& connection);
    // Reads up to size bytes into the record; false when the library hung up or on stop.
    bool readInto(int fd, std::size_t size, Connection& connection);

    std::vector<Script> scripts_;
    std::string ip_;
    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

}  // namespace fakedev

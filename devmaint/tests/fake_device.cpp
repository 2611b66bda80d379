/*
 * Plays a scripted device for tests. FakeDevice takes a free loopback address and starts serve on
 * its own thread. serve accepts connections one at a time and hands each the next Script in order
 * through handle, which reads, replies, runs actions or hangs up, then records the bytes read as a
 * Connection. waitForConnections reads the recorded list under mutex_, woken by ended_. Setting
 * stop_ ends every loop within one kPollStep.
 */
#include "devmaint/tests/fake_device.h"

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fakedev {
namespace {

constexpr int kFirstHost = 2;
constexpr int kLastHost = 254;
// Every wait is sliced into steps of this length so that stop_ is noticed quickly.
constexpr std::chrono::milliseconds kPollStep{20};
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Starts the search for a free address at a place given by the test's name, so parallel tests
// seldom try the same addresses.
int firstHostToTry() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the name is empty, and every such caller starts at the same address.
    const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
    const std::size_t hash = std::hash<std::string>{}(name);
    // Maps the hash into 2..254; for example, hash % 253 == 0 gives 2.
    return kFirstHost + static_cast<int>(hash % (kLastHost - kFirstHost + 1));
}

}  // namespace

platform::UniqueFd listenOnFreeAddress(std::string& ip, int backlog) {
    // Listening fails while another test holds the address, so the first free one is ours.
    const int first = firstHostToTry();
    const int count = kLastHost - kFirstHost + 1;
    for (int i = 0; i < count; ++i) {
        // Wraps around the range. For example, first 250 and i 10 give 2 + (248 + 10) % 253 = 7,
        // so 127.0.0.7.
        ip = "127.0.0." + std::to_string(kFirstHost + (first - kFirstHost + i) % count);
        if (auto fd = platform::listenTcp(ip, kMaintenancePort, backlog)) return fd;
    }
    throw std::runtime_error("no free loopback address for the fake device");
}

Step readBytes(std::size_t bytes) { return Step{Step::Kind::read, bytes, 0, 0, {}}; }
Step reply(std::uint8_t code, std::uint8_t flag) {
    return Step{Step::Kind::reply, 0, code, flag, {}};
}
Step hangUp() { return Step{Step::Kind::hangUp, 0, 0, 0, {}}; }
Step run(std::function<void()> action) { return Step{Step::Kind::run, 0, 0, 0, std::move(action)}; }

FakeDevice::FakeDevice(std::vector<Script> scripts)
    : scripts_(std::move(scripts)), listener_(listenOnFreeAddress(ip_)) {
    // The thread starts only after the scripts and the listener are set up.
    thread_ = std::thread([this] { serve(); });
}

FakeDevice::~FakeDevice() {
    // serve and readInto check stop_ at least once per poll step, so the join returns soon after.
    stop_ = true;
    thread_.join();
}

std::vector<Connection> FakeDevice::waitForConnections(std::size_t count,
                                                       std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // After the wait runs out this returns fewer than count connections; callers check the size.
    ended_.wait_for(lock, wait, [&] { return connections_.size() >= count; });
    return connections_;
}

void FakeDevice::serve() {
    std::size_t index = 0;
    while (!stop_) {
        if (!platform::waitReadable(listener_.get(), kPollStep)) continue;
        platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        ++accepted_;
        const Script none;
        // Scripts go to connections in the order they are accepted; any beyond them get an empty
        // script, which only reads until the peer hangs up.
        const Script& script = index < scripts_.size() ? scripts_[index] : none;
        ++index;
        Connection connection;
        handle(fd.get(), script, connection);
        // The socket is closed before the connection is published, so a test that sees it can
        // count on the hang-up having happened.
        fd.reset();
        {
            const std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        }
        // Notified after the lock is released.
        ended_.notify_all();
    }
}

void FakeDevice::handle(int fd, const Script& script, Connection& connection) {
    for (const Step& step : script) {
        switch (step.kind) {
            case Step::Kind::read:
                // A hang-up or stop during a read abandons the rest of the script.
                if (!readInto(fd, step.bytes, connection)) return;
                break;
            case Step::Kind::reply: {
                std::uint8_t block[kReplySize] = {};
                block[0] = step.code;
                block[kReplyFlagOffset] = step.flag;
                // The send's result is ignored.
                platform::sendAll(fd, block, sizeof(block), kEventually);
                break;
            }
            case Step::Kind::hangUp:
                // Returns without draining, so serve closes the socket at once.
                return;
            case Step::Kind::run:
                step.action();
                break;
        }
    }
    // After the script, everything else the peer sends is recorded until it hangs up or stop_ is
    // set; SIZE_MAX serves as no limit.
    readInto(fd, SIZE_MAX, connection);
}

bool FakeDevice::readInto(int fd, std::size_t size, Connection& connection) {
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    while (size > 0 && !stop_) {
        if (!platform::waitReadable(fd, kPollStep)) continue;
        // Never reads more than the step still wants, so bytes meant for a later step are not
        // consumed here.
        const ssize_t n = ::recv(fd, buffer.data(), std::min(size, buffer.size()), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        connection.received.insert(connection.received.end(), buffer.begin(), buffer.begin() + n);
        size -= static_cast<std::size_t>(n);
    }
    // Reports false when stop_ is set, even if every wanted byte arrived.
    return !stop_;
}

}  // namespace fakedev

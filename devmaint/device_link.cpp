/*
 * Holds one non-blocking TCP socket to a device's maintenance port in fd_. open creates it and
 * bounds the connect by polling, send delegates to platform::sendAll, and receive takes one read
 * against a deadline. send and receive return false while no socket is open, so open must succeed
 * first. msLeft turns each deadline into a poll timeout.
 */
#include "devmaint/device_link.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace morvex {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so poll returns at once when time is up; a negative timeout would make poll wait
// without limit.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Creates the socket apart from connecting, because the two failures have codes of their own.
DeviceLink::OpenResult DeviceLink::open(const char* deviceIp,
                                        std::chrono::milliseconds connectWait) {
    // Non-blocking so that the connect can be bounded by poll below.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return OpenResult::noSocket;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDevicePort);
    // An address that is not dotted IPv4 reports noConnection, not noSocket.
    if (::inet_pton(AF_INET, deviceIp, &address.sin_addr) != 1) {
        fd_.reset();
        return OpenResult::noConnection;
    }
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails at
        // once.
        if (errno != EINPROGRESS) {
            fd_.reset();
            return OpenResult::noConnection;
        }
        const auto deadline = Clock::now() + connectWait;
        pollfd p{fd_.get(), POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, msLeft(deadline));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof(error);
        // 0 from poll means the wait ran out. A writable socket may still carry a failed connect,
        // which SO_ERROR reveals.
        if (ready <= 0 || ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            fd_.reset();
            return OpenResult::noConnection;
        }
    }
    return OpenResult::ok;
}

bool DeviceLink::send(const void* data, std::size_t size, std::chrono::milliseconds wait) {
    return fd_ && platform::sendAll(fd_.get(), data, size, wait);
}

bool DeviceLink::receive(RQReplyBlock& reply, std::chrono::milliseconds wait) {
    // Zeroed first, so bytes a short reply does not reach, and the whole block on failure, read as
    // 0.
    reply.fill(0);
    if (!fd_) return false;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), reply.data(), reply.size(), MSG_DONTWAIT);
        // Any positive count is success, even part of a block.
        if (n > 0) return true;
        // 0 means the device closed the connection.
        if (n == 0) return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const int left = msLeft(deadline);
        if (left == 0) return false;
        // The wait's result is not checked; the loop retries recv and rechecks the deadline.
        platform::waitReadable(fd_.get(), std::chrono::milliseconds(left));
    }
}

}  // namespace morvex

/*
 * Provides POSIX TCP helpers: a check for IPv4 text, listeners, connects bounded by a time-out
 * (one request, or repeated requests until a deadline), and sends and receives bounded by time.
 * Connects run on a non-blocking socket so that poll can bound the handshake; the socket is
 * switched back to blocking before it is returned. Sends and receives pass MSG_DONTWAIT on every
 * call and poll when the socket is not ready, so they keep to their time whatever blocking mode
 * the descriptor has. remainingMs turns a deadline into a poll time-out, and pollFor hides EINTR
 * from every caller.
 */
#include "platform/net/socket.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

// inet_pton returns 1 only for a valid dotted address, so host names are rejected rather than
// resolved.
bool toAddress(const std::string& address, std::uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

// Clamped at 0, because poll treats a negative time-out as waiting forever. An expired deadline
// therefore means one poll that returns at once. Sub-millisecond remainders truncate to 0.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True only when poll reports the descriptor; a time-out (0) or a failure gives false. Reported
// error or hang-up conditions also count as ready, and the next send or recv surfaces them.
bool pollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

// Each part must have 1 to 3 digits and a value of at most 255, so the value cannot overflow.
// "1.2.3." fails because the part after the last dot has no digits; "1.2.3.4.5" passes every part
// but counts 5. Leading zeros such as "010" are accepted. The 15-character cap matches the longest
// valid form, four 3-digit parts and three dots.
bool isDottedIpv4(const std::string& text) {
    if (text.empty() || text.size() > 15) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t digits = 0;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == text.size()) break;
        if (text[i] != '.') return false;
        ++i;
    }
    return parts == 4;
}

// errno is set to EINVAL for bad address text, so every empty result carries a reason, as socket,
// bind and listen failures already do. SO_REUSEADDR lets a restarted program bind the port while
// old connections linger in TIME_WAIT; its result is not checked.
UniqueFd listenTcp(const std::string& address, std::uint16_t port, int backlog) {
    sockaddr_in addr{};
    if (!toAddress(address, port, addr)) {
        errno = EINVAL;
        return {};
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    if (::listen(fd.get(), backlog) != 0) return {};
    return fd;
}

// Returns 0 on failure, which is also what an unbound socket reports.
std::uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

namespace {

// One connection request; on failure error says why (ETIMEDOUT: no answer within the time).
UniqueFd connectOnce(const sockaddr_in& addr, std::chrono::milliseconds timeout, int& error) {
    error = 0;
    // Non-blocking, so connect returns EINPROGRESS at once and the poll below bounds the
    // handshake.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errno;
        return {};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            return {};
        }
        // Writable means the handshake ended, either well or badly. SO_ERROR below tells which,
        // for example ECONNREFUSED.
        if (!pollFor(fd.get(), POLLOUT, static_cast<int>(timeout.count()))) {
            error = ETIMEDOUT;
            return {};
        }
        socklen_t len = sizeof(error);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) return {};
    }
    // Callers get a blocking descriptor, as connectTcp's users expect.
    if (!setNonBlocking(fd.get(), false)) {
        error = errno;
        return {};
    }
    return fd;
}

}  // namespace

UniqueFd connectTcp(const std::string& address, std::uint16_t port,
                    std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    if (!toAddress(address, port, addr)) return {};
    int error = 0;
    return connectOnce(addr, timeout, error);
}

// Example: a 3000 ms timeout with 500 ms attempts allows up to six requests that get no answer.
// The last request is cut to whatever time is left. Any error other than ETIMEDOUT, such as a
// refusal, ends the loop at once.
UniqueFd connectTcpAgain(const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds attempt) {
    sockaddr_in addr{};
    if (!toAddress(address, port, addr)) return {};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int left = remainingMs(deadline);
        int error = 0;
        UniqueFd fd = connectOnce(addr, std::min(attempt, std::chrono::milliseconds(left)), error);
        if (fd) return fd;
        if (error != ETIMEDOUT || remainingMs(deadline) == 0) return {};
    }
}

// The flags are read first so that only O_NONBLOCK changes.
bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// One deadline covers all the waits. Example: with 10 KB to send and room for 4 KB, the first send
// moves 4096 bytes, the next gets EAGAIN, and poll waits only for what remains of the time.
// MSG_NOSIGNAL turns a peer's hang-up into an EPIPE failure instead of SIGPIPE.
bool sendAll(int fd, const void* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!pollFor(fd, POLLOUT, remainingMs(deadline))) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Polls before each recv. A recv of 0 means the peer closed, which counts as failure. got receives
// the partial count even on failure, so a caller can tell a short read from none. EAGAIN after a
// ready poll simply loops to poll again.
bool recvExact(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
               std::size_t* got) {
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    bool ok = true;
    while (done < size) {
        if (!pollFor(fd, POLLIN, remainingMs(deadline))) {
            ok = false;
            break;
        }
        const ssize_t n = ::recv(fd, p + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ok = false;  // closed by the peer, or an error
        break;
    }
    if (got) *got = done;
    return ok;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    return pollFor(fd, POLLIN, static_cast<int>(timeout.count()));
}

}  // namespace platform

// A local program that floods the server's control port, for tests and by-hand runs: it keeps a
// number of connections open, opens a new one as soon as the server closes one, and either sends
// nothing on them or pours junk on each without a pause. Loopback addresses only.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class ControlFlood {
public:
    enum class Kind {
        idle,     // connections that send nothing
        pouring,  // connections that write junk without a pause
    };

    // An address outside 127.0.0.0/8 floods nothing.
    ControlFlood(const std::string& address, int port, std::size_t count, Kind kind)
        : m_kind(kind) {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &m_to.sin_addr) != 1 ||
            (ntohl(m_to.sin_addr.s_addr) >> 24) != 127) {
            count = 0;
        }
        m_thread = std::thread([this, count] { run(count); });
    }
    ~ControlFlood() {
        m_stop = true;
        m_thread.join();
    }
    ControlFlood(const ControlFlood&) = delete;
    ControlFlood& operator=(const ControlFlood&) = delete;

    // Connections the server closed and the flood opened again.
    long renewed() const { return m_renewed; }
    // Bytes the kernel took from the flood's connections.
    std::uint64_t poured() const { return m_poured; }

private:
    static constexpr std::size_t kJunkBytes = 16 * 1024;
    static constexpr int kPollMs = 20;

    int open() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) ::connect(fd, reinterpret_cast<const ::sockaddr*>(&m_to), sizeof(m_to));
        return fd;
    }
    short events() const { return m_kind == Kind::pouring ? POLLIN | POLLOUT : POLLIN; }

    void run(std::size_t count) {
        // Junk that begins like no command and never rests.
        std::vector<std::uint8_t> junk(kJunkBytes);
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 7);
        junk[0] = 'J';
        std::vector<::pollfd> fds(count);
        for (auto& p : fds) p = {open(), events(), 0};
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
            for (auto& p : fds) {
                if (p.revents == 0) continue;
                bool gone = p.fd < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
                if (!gone && (p.revents & POLLIN) != 0) {
                    char byte;
                    gone = ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0;
                }
                if (!gone && (p.revents & POLLOUT) != 0) {
                    const ssize_t n =
                        ::send(p.fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) m_poured += static_cast<std::uint64_t>(n);
                    gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
                }
                if (!gone) continue;
                if (p.fd >= 0) ::close(p.fd);
                p.fd = open();
                ++m_renewed;
            }
        }
        for (auto& p : fds)
            if (p.fd >= 0) ::close(p.fd);
    }

    Kind m_kind;
    ::sockaddr_in m_to{};
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_renewed{0};
    std::atomic<std::uint64_t> m_poured{0};
    std::thread m_thread;
};

}  // namespace testsupport

/*
 * Turns the 128-byte control record into bytes and back, and runs the port's sockets for the
 * window's thread. Listen binds the listener and Accept takes clients, making room at the
 * connection limit by closing the longest-idle one. Read hands each receive to that connection's
 * ControlFramer, which returns whole frames only when nothing more is waiting on the socket; the
 * window then runs ParseControlCommand on each frame. CloseIdle drops connections that have sent
 * no command for too long. Lines about single connections share one LogBudget: past its per-period
 * quota they are only counted, and sumUpLog writes the counts as one line.
 */
#include "server/core/control_port.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "server/write_log.h"

namespace {

// Writes the least significant byte first, whatever the host's byte order; a negative DevID keeps
// its two's-complement bits through the unsigned cast.
void putLe32(std::uint8_t* p, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Inverse of putLe32: bytes 01 02 00 00 give 0x0201, which is 513.
std::int32_t getLe32(const std::uint8_t* p) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return static_cast<std::int32_t>(u);
}

// Copies a text into its field, cut so that the NUL always fits.
void putText(std::uint8_t* field, std::size_t size, const char* text) {
    // At most size - 1 bytes are copied and no NUL is written, so the terminator comes from the
    // zeroed frame that EncodeControlCommand starts with.
    const std::size_t n = ::strnlen(text, size - 1);
    std::memcpy(field, text, n);
}

// The text of a field up to its NUL; none when the field holds no NUL.
std::optional<std::string_view> fieldText(std::span<const std::uint8_t, kControlCommandSize> frame,
                                          std::size_t offset, std::size_t size) {
    // The search stays inside the field's own bytes, so a missing NUL never runs into the next
    // field.
    const auto* p = reinterpret_cast<const char*>(frame.data() + offset);
    const void* nul = std::memchr(p, 0, size);
    if (!nul) return std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(static_cast<const char*>(nul) - p));
}

// A user name or password: none when the first byte is 0, else checked wide text.
bool credentialField(std::span<const std::uint8_t, kControlCommandSize> frame, std::size_t offset,
                     std::size_t size, const char* name, std::optional<std::wstring>& out,
                     std::string& error) {
    out.reset();
    // An empty field means no value at all, which is different from an empty string; bytes after a
    // leading 0 are not checked.
    if (frame[offset] == 0) return true;
    const auto text = fieldText(frame, offset, size);
    if (!text) {
        error = std::string(name) + " has no NUL within its field";
        return false;
    }
    auto wide = Utf8ToWide(*text);
    if (!wide) {
        error = std::string(name) + " is not valid UTF-8";
        return false;
    }
    // The limit counts wide characters after decoding, not UTF-8 bytes, so a 31-character name of
    // multibyte letters still passes.
    if (wide->size() > kCmdCredentialMaxChars) {
        error = std::string(name) + " is too long";
        return false;
    }
    out = std::move(*wide);
    return true;
}

// Whether the part of a text field that has arrived ends the field properly: a field still
// coming in may get its NUL later.
bool fieldEndsInside(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
    // A field that has not fully arrived cannot be judged yet and counts as fine; a field that has
    // only partly arrived is not searched.
    if (bytes.size() < offset + size) return true;
    return std::memchr(bytes.data() + offset, 0, size) != nullptr;
}

}  // namespace

bool StartsControlCommand(std::span<const std::uint8_t> bytes) {
    // Reaching the switch means at least one byte is present, so reading the code byte at offset 0
    // is in range.
    if (bytes.empty()) return true;
    switch (static_cast<std::int8_t>(bytes[kCmdCodeOffset])) {
        // Only fields this command uses are checked, so junk in the other text fields does not
        // stop a frame.
        case CMD_ADD_DEVICE:
            return fieldEndsInside(bytes, kCmdIpAddrOffset, kCmdIpAddrBytes);
        case CMD_DELETE_DEVICE:
        case CMD_STOP_DISK_CHECK:
            return true;
        case CMD_SET_USER_PASSWORD:
            return fieldEndsInside(bytes, kCmdUserNameOffset, kCmdUserNameBytes) &&
                   fieldEndsInside(bytes, kCmdPasswordOffset, kCmdPasswordBytes);
        default:
            return false;
    }
}

ControlFrame EncodeControlCommand(const __ControlCommand& command) {
    // Zero-initialising the frame supplies the NULs that putText leaves out and zeroes every
    // reserved byte.
    ControlFrame frame{};
    frame[kCmdCodeOffset] = static_cast<std::uint8_t>(command.nCommand);
    putLe32(frame.data() + kCmdDevIdOffset, command.DevID);
    putText(frame.data() + kCmdIpAddrOffset, kCmdIpAddrBytes, command.IPAddr);
    putText(frame.data() + kCmdUserNameOffset, kCmdUserNameBytes, command.UserName);
    putText(frame.data() + kCmdPasswordOffset, kCmdPasswordBytes, command.Password);
    return frame;
}

ControlParse ParseControlCommand(std::span<const std::uint8_t, kControlCommandSize> frame) {
    ControlParse result;
    const auto code = static_cast<std::int8_t>(frame[kCmdCodeOffset]);
    ControlRequest request;
    // DevID is read for every code; it is unused only for unknown codes, which return without a
    // request.
    request.devId = getLe32(frame.data() + kCmdDevIdOffset);
    switch (code) {
        case CMD_ADD_DEVICE: {
            request.code = CMD_ADD_DEVICE;
            const auto ip = fieldText(frame, kCmdIpAddrOffset, kCmdIpAddrBytes);
            if (!ip) {
                result.error = "IPAddr has no NUL within its field";
                return result;
            }
            // The check runs on the UTF-8 text before the IP is stored, so request.ip holds only
            // text this check accepted.
            if (!platform::isDottedIpv4(std::string(*ip))) {
                result.error = "IPAddr is not a dotted IPv4 address";
                return result;
            }
            request.ip = std::string(*ip);
            break;
        }
        case CMD_DELETE_DEVICE:
            request.code = CMD_DELETE_DEVICE;
            break;
        case CMD_STOP_DISK_CHECK:
            request.code = CMD_STOP_DISK_CHECK;
            break;
        case CMD_SET_USER_PASSWORD:
            request.code = CMD_SET_USER_PASSWORD;
            // UserName is checked first, and the short-circuit means a bad UserName leaves the
            // Password unchecked and error holding the UserName message.
            if (!credentialField(frame, kCmdUserNameOffset, kCmdUserNameBytes, "UserName",
                                 request.userName, result.error) ||
                !credentialField(frame, kCmdPasswordOffset, kCmdPasswordBytes, "Password",
                                 request.password, result.error)) {
                return result;
            }
            break;
        default:
            // Unknown codes leave both request and error empty, which ControlParse defines as
            // silently ignored.
            return result;
    }
    result.request = std::move(request);
    return result;
}

std::string ReadBindAddress(const std::wstring& langIni) {
    const std::wstring value = platform::iniReadString(langIni, kSvrConfigSection, kBindAddrKey);
    // A missing or empty key falls back to loopback without a log line; only a present but
    // malformed value is logged.
    if (value.empty()) return kDefaultBindAddress;
    const std::string text = WideToUtf8(value);
    if (!platform::isDottedIpv4(text)) {
        WriteLog("control port: BINDADDR is not a dotted IPv4 address, listening on %s",
                 kDefaultBindAddress);
        return kDefaultBindAddress;
    }
    return text;
}

ControlPort::ListenResult ControlPort::Listen(const std::string& address, int& port,
                                              const std::wstring& langIni) {
    // Any earlier listener and its connections are closed first, so calling Listen again starts
    // from nothing.
    Close();
    for (int attempt = 0; attempt < kControlBindAttempts; ++attempt) {
        // The first attempt uses port as given and each retry moves one higher, so 20011 failing
        // twice ends on 20013.
        if (attempt > 0) {
            WriteLog("bind 绑定失败,Times:%d | 重新绑定", attempt);
            ++port;
        }
        // An out-of-range port still uses up an attempt; it is skipped, not corrected.
        if (port <= 0 || port > 0xFFFF) continue;
        platform::UniqueFd fd =
            platform::listenTcp(address, static_cast<std::uint16_t>(port), kControlListenBacklog);
        if (!fd) continue;
        // A notification without a waiting connection must not block the window's thread.
        if (!platform::setNonBlocking(fd.get(), true)) continue;
        m_listen = std::move(fd);
        break;
    }
    if (!m_listen) return ListenResult::bindFailed;
    // Only a successful bind writes SVRPORT, so the ini keeps the port actually in use.
    platform::iniWriteString(langIni, kSvrConfigSection, kSvrPortKey, std::to_wstring(port));
    WriteLog("listen success,Port[%d], waite for client connect", port);
    return ListenResult::listening;
}

void ControlPort::Close() {
    const auto now = Clock::now();
    // endConnection erases the entry and returns the next one, so the loop advances through its
    // return value rather than by incrementing.
    for (auto it = m_connections.begin(); it != m_connections.end();) it = endConnection(it, now);
    // This runs after the connections are ended, so the counts they add to m_log go into this last
    // summary line.
    sumUpLog(now);
    m_listen.reset();
}

namespace {

// Bytes waiting on a connection's socket, not read yet: they may hold the client's command.
bool hasUnread(int fd) {
    int waiting = 0;
    // A failed ioctl counts as nothing unread.
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// How long the connection has brought nothing: since its client connected, for one that has sent
// nothing yet, as the kernel counts it; zero when the kernel does not say.
std::chrono::milliseconds quietFor(int fd) {
    ::tcp_info info{};
    socklen_t size = sizeof(info);
    // The returned size is checked because a kernel may fill a shorter tcp_info that lacks
    // tcpi_last_data_recv; zero then gives the connection its full grace from the moment it was
    // taken.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(::tcp_info, tcpi_last_data_recv) + sizeof(info.tcpi_last_data_recv)) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

bool ControlPort::mayHoldCommand(int fd, const Connection& c) {
    // Once junk has arrived since the last command, whatever is buffered or unread is not treated
    // as a possible command.
    if (c.droppedSinceCommand) return false;
    return c.framer.Pending() != 0 || hasUnread(fd);
}

bool ControlPort::mayMakeRoom(int fd, const Connection& c, Clock::time_point now,
                              std::chrono::milliseconds grace) {
    // A connection taken 300 ms ago is protected under a 500 ms grace even if it is silent.
    return now - c.connected >= grace && !mayHoldCommand(fd, c);
}

bool ControlPort::mayLog(Clock::time_point now) {
    // The period rolls over before the quota is checked, so the first line after a long quiet
    // spell is written and the pending counts are summed up first.
    if (now - m_log.start >= kControlLogPeriod) sumUpLog(now);
    // With kControlLogLines at 20, the 21st call in a period returns false and the caller adds to
    // one of m_log's counters instead.
    if (m_log.written >= kControlLogLines) return false;
    ++m_log.written;
    return true;
}

void ControlPort::sumUpLog(Clock::time_point now) {
    if (m_log.closedIdle + m_log.closedForRoom + m_log.closedFailed + m_log.droppedBytes != 0) {
        WriteLog(
            "control port: not written one by one since %lld s ago: %zu connections closed "
            "without a command, %zu closed for a waiting client, %zu closed after a failed "
            "receive, %zu bytes dropped",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - m_log.start).count()),
            m_log.closedIdle, m_log.closedForRoom, m_log.closedFailed, m_log.droppedBytes);
    }
    // Clearing the whole budget resets both the quota and the counters that were just written.
    m_log = LogBudget{};
    m_log.start = now;
}

void ControlPort::noteDropped(Connection& c, std::size_t bytes, Drop why, Clock::time_point now) {
    if (bytes == 0) return;
    c.dropped += bytes;
    // This flag is set even when the bytes are only counted, so the connection can then be closed
    // for idleness or to make room.
    c.droppedSinceCommand = true;
    // Later drops of the connection are said by the count at its end.
    if (c.accounted != 0) return;
    // accounted holds the first drop in either case: written here, or added to droppedBytes below,
    // so endConnection does not count it again.
    c.accounted = bytes;
    if (!mayLog(now)) {
        m_log.droppedBytes += bytes;
        return;
    }
    switch (why) {
        case Drop::stray:
            WriteLog("control port: %zu bytes that start no command dropped", bytes);
            break;
        case Drop::partial:
            WriteLog("control port: %zu bytes that are not whole commands dropped", bytes);
            break;
        case Drop::flood:
            WriteLog("control port: %zu bytes dropped: more than %zu arrived without a pause",
                     bytes, kControlMaxUnjudged);
            break;
        case Drop::shortAtClose:
            WriteLog("control port: %zu bytes short of a whole command dropped at close", bytes);
            break;
    }
}

ControlPort::Connections::iterator ControlPort::endConnection(Connections::iterator it,
                                                              Clock::time_point now) {
    Connection& c = it->second;
    // With 100 bytes said at the first drop and 50 dropped later, 50 are unsaid; the line reports
    // all 150 when written, and the summary gets only the 50.
    if (c.dropped > c.accounted) {
        const std::size_t unsaid = c.dropped - c.accounted;
        if (mayLog(now)) {
            WriteLog("control port: %zu bytes dropped in all on a connection now closed",
                     c.dropped);
        } else {
            m_log.droppedBytes += unsaid;
        }
    }
    // Erasing the map entry destroys the Connection and with it its UniqueFd.
    return m_connections.erase(it);
}

bool ControlPort::WantsAccept(std::chrono::milliseconds grace) const {
    if (!IsListening()) return false;
    // Below the limit, a waiting client can always be taken without closing anything.
    if (m_connections.size() < kControlMaxConnections) return true;
    const auto now = Clock::now();
    return std::any_of(m_connections.begin(), m_connections.end(), [&](const auto& entry) {
        return mayMakeRoom(entry.first, entry.second, now, grace);
    });
}

ControlPort::Accepted ControlPort::Accept(std::chrono::milliseconds grace) {
    Accepted result;
    if (!IsListening()) return result;
    if (m_connections.size() >= kControlMaxConnections) {
        // Only a client that is already waiting may push an idle connection out.
        if (!platform::waitReadable(m_listen.get(), std::chrono::milliseconds(0))) return result;
        const auto now = Clock::now();
        auto victim = m_connections.end();
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (!mayMakeRoom(it->first, it->second, now, grace)) continue;
            if (victim == m_connections.end() ||
                it->second.lastCommand < victim->second.lastCommand) {
                victim = it;
            }
        }
        if (victim == m_connections.end()) return result;
        if (mayLog(now)) {
            WriteLog(
                "control port: all %zu connections taken, the one idle the longest closed for "
                "a waiting client",
                kControlMaxConnections);
        } else {
            ++m_log.closedForRoom;
        }
        // The victim's descriptor is reported so the window stops watching it; it stays set even
        // when accept4 below then finds no client.
        result.closed = victim->first;
        endConnection(victim, now);
    }
    for (;;) {
        // The new socket is non-blocking from the start, as Read's recv and ioctl calls expect.
        const int fd = ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // A descriptor number is unique while open, so operator[] creates a fresh entry.
            Connection& c = m_connections[fd];
            c.fd.reset(fd);
            c.lastCommand = Clock::now();
            // The grace is for a client between its connect and its write. One that waited in
            // the kernel's queue has had that time already: counted from the take, a renewed
            // flood in a long queue held each place for the whole grace, and a client behind
            // thousands of them waited minutes.
            c.connected = c.lastCommand - quietFor(fd);
            result.fd = fd;
            return result;
        }
        if (errno == EINTR) continue;
        // EAGAIN: the client gave up before we got to it; anything else is its own trouble.
        return result;
    }
}

std::vector<int> ControlPort::ConnectionFds() const {
    std::vector<int> fds;
    fds.reserve(m_connections.size());
    // The map keeps its keys ordered, so the descriptors come back in ascending order.
    for (const auto& [fd, c] : m_connections) fds.push_back(fd);
    return fds;
}

std::size_t ControlPort::PendingBytes(int fd) const {
    const auto it = m_connections.find(fd);
    return it == m_connections.end() ? 0 : it->second.framer.Pending();
}

ControlFramer::Result ControlFramer::Feed(std::span<const std::uint8_t> bytes, bool atRest) {
    Result result;
    // During a flood the bytes are counted but not kept, so memory stays within
    // kControlMaxUnjudged until the next rest.
    if (m_discarding) {
        result.flooded += bytes.size();
    } else {
        m_reading.insert(m_reading.end(), bytes.begin(), bytes.end());
        // The receive that pushes the total past 256 KiB drops everything gathered so far, that
        // receive included.
        if (m_reading.size() > kControlMaxUnjudged) {
            // No write boundary is known inside them, so none of them can be trusted.
            result.flooded += m_reading.size();
            m_reading.clear();
            m_discarding = true;
        }
    }
    if (!atRest) return result;
    if (m_discarding) {
        // Resting ends the flood, but nothing is judged from it; the next bytes start a fresh
        // count.
        m_discarding = false;
        return result;
    }
    judge(result);
    return result;
}

void ControlFramer::judge(Result& result) {
    // Moving leaves m_reading valid but unspecified, so the clear that follows guarantees an empty
    // buffer for the next bytes.
    const std::vector<std::uint8_t> bytes = std::move(m_reading);
    m_reading.clear();
    if (bytes.empty()) return;
    if (bytes.size() % kControlCommandSize != 0) {
        // Holding them for the next write would let two stray writes make one command.
        if (StartsControlCommand(
                std::span(bytes.data(), std::min(bytes.size(), kControlCommandSize)))) {
            result.partial += bytes.size();
        } else {
            result.stray += bytes.size();
        }
        return;
    }
    // For 384 bytes whose second frame fails, the first frame is kept and 256 bytes are reported
    // as stray.
    for (std::size_t used = 0; used < bytes.size(); used += kControlCommandSize) {
        const auto frame = std::span(bytes).subspan(used, kControlCommandSize);
        if (!StartsControlCommand(frame)) {
            // Nothing inside them tells where a command might start.
            result.stray += bytes.size() - used;
            return;
        }
        ControlFrame copy;
        std::memcpy(copy.data(), frame.data(), kControlCommandSize);
        result.frames.push_back(copy);
    }
}

ControlPort::ReadResult ControlPort::Read(int fd) {
    ReadResult result;
    const auto it = m_connections.find(fd);
    // An unknown descriptor is reported as closed so the caller stops watching it.
    if (it == m_connections.end()) {
        result.closed = true;
        return result;
    }
    Connection& c = it->second;
    std::uint8_t buffer[kControlReadBytes];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing ready is not an error: the result has no frames and the connection stays open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    const auto now = Clock::now();
    if (n <= 0) {
        // A peer's orderly close (n == 0) writes no line of its own; only a failed receive does.
        if (n < 0) {
            const int error = errno;
            if (mayLog(now)) {
                WriteLog("control port: receive failed (%s), connection closed",
                         std::strerror(error));
            } else {
                ++m_log.closedFailed;
            }
        }
        // The drop is recorded before endConnection so that the connection's final count includes
        // the dropped bytes.
        noteDropped(c, c.framer.Pending(), Drop::shortAtClose, now);
        endConnection(it, now);
        result.closed = true;
        return result;
    }
    // Nothing more waiting: the bytes so far end where one of the client's writes ended. A
    // failed query only delays the judgement to a later read.
    int waiting = 0;
    // A failed ioctl gives atRest false, which only delays judging to a later read.
    const bool atRest = ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
    ControlFramer::Result r =
        c.framer.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), atRest);
    if (!r.frames.empty()) {
        // The flag is cleared before the drops below are noted, so junk that came in the same
        // receive as a command sets it again.
        c.lastCommand = now;
        c.droppedSinceCommand = false;
    }
    // Bytes dropped in the read of a command came after it.
    noteDropped(c, r.stray, Drop::stray, now);
    noteDropped(c, r.partial, Drop::partial, now);
    noteDropped(c, r.flooded, Drop::flood, now);
    result.frames = std::move(r.frames);
    return result;
}

std::vector<int> ControlPort::CloseIdle(std::chrono::steady_clock::time_point now,
                                        std::chrono::milliseconds limit) {
    std::vector<int> closed;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        const int fd = it->first;
        // Bytes not read yet may hold the command: the connection is served before it is judged.
        if (now - it->second.lastCommand < limit || mayHoldCommand(fd, it->second)) {
            ++it;
            continue;
        }
        if (mayLog(now)) {
            WriteLog("control port: connection without a command for %lld ms closed",
                     static_cast<long long>(limit.count()));
        } else {
            ++m_log.closedIdle;
        }
        closed.push_back(fd);
        it = endConnection(it, now);
    }
    // The period is rolled over here as well, so counted lines are reported even when no new line
    // asks to be written.
    if (now - m_log.start >= kControlLogPeriod) sumUpLog(now);
    return closed;
}

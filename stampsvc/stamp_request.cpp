/*
 * Receives one fixed-size stamp request within a deadline and decodes it. RecvRequest alternates
 * poll and non-blocking recv until all 260 bytes arrive, the peer closes, an error occurs or time
 * runs out. ParseRequest then checks the command and copies the path.
 */
#include "stampsvc/stamp_request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#include "stampsvc/service_log.h"

int RecvRequest(int sock, char* buffer, std::chrono::steady_clock::time_point deadline) {
    std::size_t outstanding = kRequestSize;
    while (outstanding > 0) {
        // Rounding up keeps, say, 0.4 ms still left from becoming a zero poll timeout that would
        // give up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal restarts the wait with the remaining time recomputed, so it never stretches the
        // deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) return -1;

        // After 100 bytes, outstanding is 160: the next recv writes at buffer+100 and asks for at
        // most 160, never reading past this request. EAGAIN loops back to poll.
        const ssize_t n =
            ::recv(sock, buffer + (kRequestSize - outstanding), outstanding, MSG_DONTWAIT);
        if (n > 0) {
            outstanding -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The short count is returned, and the caller discards it.
            break;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
    }
    return static_cast<int>(kRequestSize - outstanding);
}

std::optional<MD5_REQUEST> ParseRequest(const char* buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    // Bytes 01 00 00 00 give 1 whatever the host's byte order.
    const auto type = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) |
                                                (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                                (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                                (static_cast<std::uint32_t>(bytes[3]) << 24));
    if (type != kRequestStamp) return std::nullopt;
    const char* path = buffer + 4;
    // The search stays within the 256-byte path field.
    const void* nul = std::memchr(path, '\0', kRequestPathSize);
    if (!nul) {
        ServiceLine("Sumrook: request dropped: its path has no terminating NUL");
        return std::nullopt;
    }

    MD5_REQUEST request;
    request.nType = kRequestStamp;
    // Only bytes up to the NUL are copied; the rest of szPath stays zero.
    std::memcpy(request.szPath, path, static_cast<const char*>(nul) - path + 1);
    return request;
}

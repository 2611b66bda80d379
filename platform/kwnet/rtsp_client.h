// The few RTSP requests that the library makes itself: DESCRIBE to log in (with Basic or Digest
// authentication) and OPTIONS to keep a device alive. The streams themselves go through
// libavformat. Every wait has a deadline and wakes early when the stop descriptor turns readable.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/socket.h"

namespace kwnet {

inline constexpr int kDefaultRtspPort = 554;

struct RtspTarget {
    std::string host;  // dotted IPv4
    int port = kDefaultRtspPort;
    std::string url;  // without credentials
};

// None when the text is not an rtsp:// URL of a dotted IPv4 host.
std::optional<RtspTarget> parseRtspUrl(std::string_view url);

// busy: "503 Service Unavailable", as a camera answers while it starts.
enum class LoginOutcome { ok, refused, unreachable, notRtsp, noStream, busy, stopped };

struct RtspReply {
    int status = 0;
    std::string authenticate;  // the WWW-Authenticate challenges, one per line
    int cseq = -1;             // the CSeq it answers; -1 when it carries none
};

// One reply as far as its bytes have arrived, with no I/O, so the connection can call it after
// every read. incomplete: more bytes are needed; bad: not an RTSP reply, or larger than this
// client takes; complete: reply holds what the client uses, length is the bytes of head and body
// (anything after them belongs to no request).
struct RtspReplyParse {
    enum class State { incomplete, bad, complete };
    State state = State::incomplete;
    RtspReply reply;
    std::size_t bodyLength = 0;  // from Content-Length; 0 when absent or unreadable
    std::size_t length = 0;
};
RtspReplyParse parseRtspReply(std::string_view bytes);

class RtspConnection {
public:
    using Clock = std::chrono::steady_clock;
    using Reply = RtspReply;
    enum class Io { ok, unreachable, timeout, notRtsp, stopped };

    // stopFd: a descriptor that turns readable when the caller must give up (-1: none).
    RtspConnection(RtspTarget target, int stopFd);

    // Connects when needed, sends the request and reads its reply before the deadline. On any
    // failure but a reply the connection is closed, so the next request reconnects.
    Io request(std::string_view method, std::string_view authorization, Clock::time_point deadline,
               Reply& reply);
    void close();

private:
    enum class Wait { ready, timeout, stopped, error };
    Wait waitFor(short events, Clock::time_point deadline);
    Io connect(Clock::time_point deadline);
    std::string requestText(std::string_view method, std::string_view authorization);
    Io send(std::string_view text, Clock::time_point deadline);
    Io readReply(Clock::time_point deadline, Reply& reply);
    Io fail(Io io);

    RtspTarget target_;
    int stopFd_;
    platform::UniqueFd fd_;
    int cseq_ = 0;
};

// Logs in: DESCRIBE of the target, answering the camera's Basic or Digest challenge.
LoginOutcome describe(const RtspTarget& target, std::string_view user, std::string_view password,
                      RtspConnection::Clock::time_point deadline, int stopFd = -1);

// The Authorization header value for a challenge; empty when no scheme in it is supported.
std::string authorizationFor(std::string_view challenges, std::string_view method,
                             std::string_view uri, std::string_view user,
                             std::string_view password);

}  // namespace kwnet

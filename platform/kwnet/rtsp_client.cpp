#include "platform/kwnet/rtsp_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kwnet/diag.h"

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/md5.h>
}

namespace kwnet {

namespace {

constexpr std::size_t kMaxReplyHead = 16 * 1024;
constexpr std::size_t kMaxReplyBody = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr int kMd5Size = 16;
constexpr char kUserAgent[] = "kwNetLib";
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusServiceUnavailable = 503;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

std::string md5Hex(std::string_view text) {
    std::uint8_t digest[kMd5Size];
    av_md5_sum(digest, reinterpret_cast<const std::uint8_t*>(text.data()),
               static_cast<std::size_t>(text.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string base64(std::string_view text) {
    std::vector<char> out(AV_BASE64_SIZE(text.size()));
    av_base64_encode(out.data(), static_cast<int>(out.size()),
                     reinterpret_cast<const std::uint8_t*>(text.data()),
                     static_cast<int>(text.size()));
    return std::string(out.data());
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The parameters of one challenge: name=value or name="value", comma-separated.
std::string param(std::string_view challenge, std::string_view name) {
    std::size_t i = 0;
    while (i < challenge.size()) {
        while (i < challenge.size() && (challenge[i] == ' ' || challenge[i] == ',')) {
            ++i;
        }
        std::size_t eq = challenge.find('=', i);
        if (eq == std::string_view::npos) {
            break;
        }
        std::string key = lower(trim(challenge.substr(i, eq - i)));
        std::size_t v = eq + 1;
        std::string value;
        if (v < challenge.size() && challenge[v] == '"') {
            ++v;
            while (v < challenge.size() && challenge[v] != '"') {
                if (challenge[v] == '\\' && v + 1 < challenge.size()) {
                    ++v;
                }
                value += challenge[v++];
            }
            ++v;
        } else {
            std::size_t end = challenge.find(',', v);
            value = trim(challenge.substr(v, end == std::string_view::npos ? end : end - v));
            v = end == std::string_view::npos ? challenge.size() : end;
        }
        if (key == name) {
            return value;
        }
        i = v;
    }
    return {};
}

std::string randomHex() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream s;
    s << std::hex << rng();
    return s.str();
}

}  // namespace

std::optional<RtspTarget> parseRtspUrl(std::string_view url) {
    constexpr std::string_view kScheme = "rtsp://";
    if (lower(url.substr(0, kScheme.size())) != kScheme) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        return std::nullopt;  // credentials never travel inside the URL given here
    }
    RtspTarget t;
    const std::size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
        const std::string port(authority.substr(colon + 1));
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        t.port = std::stoi(port);
    }
    if (!platform::isDottedIpv4(t.host) || t.port <= 0 || t.port > 65535) {
        return std::nullopt;
    }
    t.url = std::string(url);
    return t;
}

std::string authorizationFor(std::string_view challenges, std::string_view method,
                             std::string_view uri, std::string_view user,
                             std::string_view password) {
    std::string digest;
    bool basic = false;
    std::istringstream lines{std::string(challenges)};
    for (std::string line; std::getline(lines, line);) {
        const std::string l = lower(trim(line));
        if (l.rfind("digest ", 0) == 0 && digest.empty()) {
            digest = trim(line).substr(7);
        } else if (l.rfind("basic", 0) == 0) {
            basic = true;
        }
    }
    if (!digest.empty()) {
        const std::string realm = param(digest, "realm");
        const std::string nonce = param(digest, "nonce");
        const std::string opaque = param(digest, "opaque");
        const std::string algorithm = param(digest, "algorithm");
        if (!algorithm.empty() && lower(algorithm) != "md5") {
            return {};
        }
        const std::string ha1 =
            md5Hex(std::string(user) + ":" + realm + ":" + std::string(password));
        const std::string ha2 = md5Hex(std::string(method) + ":" + std::string(uri));
        const bool qopAuth = lower(param(digest, "qop")).find("auth") != std::string::npos;
        std::string out = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) +
                          ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
        if (qopAuth) {
            const std::string nc = "00000001";
            const std::string cnonce = randomHex();
            out += ", response=" +
                   quoted(md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)) +
                   ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
        } else {
            out += ", response=" + quoted(md5Hex(ha1 + ":" + nonce + ":" + ha2));
        }
        if (!opaque.empty()) {
            out += ", opaque=" + quoted(opaque);
        }
        return out;
    }
    if (basic) {
        return "Basic " + base64(std::string(user) + ":" + std::string(password));
    }
    return {};
}

RtspConnection::RtspConnection(RtspTarget target, int stopFd)
    : target_(std::move(target)), stopFd_(stopFd) {}

void RtspConnection::close() { fd_.reset(); }

RtspConnection::Wait RtspConnection::waitFor(short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return Wait::timeout;
        }
        pollfd fds[2] = {{fd_.get(), events, 0}, {stopFd_, POLLIN, 0}};
        const int r = ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return Wait::error;
        }
        if (stopFd_ >= 0 && (fds[1].revents & POLLIN)) {
            return Wait::stopped;
        }
        if (r > 0) {
            return Wait::ready;
        }
    }
}

RtspConnection::Io RtspConnection::connect(Clock::time_point deadline) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(target_.port));
    if (::inet_pton(AF_INET, target_.host.c_str(), &addr.sin_addr) != 1) {
        return Io::unreachable;
    }
    fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
        return Io::unreachable;
    }
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return Io::unreachable;
        }
        const Wait w = waitFor(POLLOUT, deadline);
        int error = 0;
        socklen_t len = sizeof error;
        if (w != Wait::ready || ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
            error != 0) {
            close();
            return w == Wait::stopped ? Io::stopped : Io::unreachable;
        }
    }
    return Io::ok;
}

RtspReplyParse parseRtspReply(std::string_view bytes) {
    RtspReplyParse parsed;
    auto bad = [&parsed] {
        parsed.state = RtspReplyParse::State::bad;
        return parsed;
    };
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (bytes.size() >= 5 && bytes.substr(0, 5) != "RTSP/") {
        return bad();
    }
    if (headEnd == std::string_view::npos) {
        return bytes.size() > kMaxReplyHead ? bad() : parsed;
    }
    const std::string head = lower(bytes.substr(0, headEnd));
    const std::size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        parsed.bodyLength =
            static_cast<std::size_t>(std::strtoul(head.c_str() + cl + 17, nullptr, 10));
    }
    if (parsed.bodyLength > kMaxReplyBody) {
        return bad();
    }
    const std::size_t need = headEnd + 4 + parsed.bodyLength;
    if (bytes.size() < need) {
        return parsed;
    }

    // Status line: RTSP/1.0 200 OK
    std::istringstream lines{std::string(bytes.substr(0, headEnd))};
    std::string status;
    std::getline(lines, status);
    const std::size_t sp = status.find(' ');
    if (sp == std::string::npos) {
        return bad();
    }
    parsed.reply.status = std::atoi(status.c_str() + sp + 1);
    if (parsed.reply.status < 100 || parsed.reply.status > 999) {
        return bad();
    }
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            lower(trim(line.substr(0, colon))) == "www-authenticate") {
            parsed.reply.authenticate += trim(line.substr(colon + 1)) + "\n";
        }
        if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == "cseq") {
            parsed.reply.cseq = std::atoi(trim(line.substr(colon + 1)).c_str());
        }
    }
    parsed.state = RtspReplyParse::State::complete;
    parsed.length = need;
    return parsed;
}

RtspConnection::Io RtspConnection::fail(Io io) {
    close();
    return io;
}

std::string RtspConnection::requestText(std::string_view method, std::string_view authorization) {
    std::string text = std::string(method) + " " + target_.url +
                       " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                       "\r\nUser-Agent: " + kUserAgent + "\r\n";
    if (method == "DESCRIBE") {
        text += "Accept: application/sdp\r\n";
    }
    if (!authorization.empty()) {
        text += "Authorization: " + std::string(authorization) + "\r\n";
    }
    return text + "\r\n";
}

RtspConnection::Io RtspConnection::send(std::string_view out, Clock::time_point deadline) {
    while (!out.empty()) {
        const ssize_t n = ::send(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            const Wait w = waitFor(POLLOUT, deadline);
            if (w != Wait::ready) {
                return fail(w == Wait::stopped ? Io::stopped : Io::timeout);
            }
            continue;
        }
        return fail(Io::unreachable);
    }
    return Io::ok;
}

RtspConnection::Io RtspConnection::readReply(Clock::time_point deadline, Reply& reply) {
    std::string in;
    for (;;) {
        RtspReplyParse parsed = parseRtspReply(in);
        if (parsed.state == RtspReplyParse::State::bad) {
            return fail(Io::notRtsp);
        }
        if (parsed.state == RtspReplyParse::State::complete) {
            // Every RTSP reply names the request it answers; one that does not cannot be told
            // from a reply to another request, and a camera like that fails later without a word.
            if (parsed.reply.cseq != cseq_) {
                // Said as a lasting fault: the device loop logs in again every second.
                diagRepeating(
                    "%s: the device's RTSP reply %s, so it is not taken for a camera",
                    target_.host.c_str(),
                    parsed.reply.cseq < 0 ? "carries no CSeq" : "answers another request's CSeq");
                return fail(Io::notRtsp);
            }
            reply = std::move(parsed.reply);
            // The previous reply's leftovers would confuse the next request; keep the
            // connection only when nothing followed.
            if (in.size() > parsed.length) {
                close();
            }
            return Io::ok;
        }
        const Wait w = waitFor(POLLIN, deadline);
        if (w != Wait::ready) {
            return fail(w == Wait::stopped ? Io::stopped : Io::timeout);
        }
        char buf[kReadChunk];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return fail(in.empty() ? Io::unreachable : Io::notRtsp);
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
}

RtspConnection::Io RtspConnection::request(std::string_view method, std::string_view authorization,
                                           Clock::time_point deadline, Reply& reply) {
    if (!fd_) {
        const Io c = connect(deadline);
        if (c != Io::ok) {
            return c;
        }
    }
    const Io sent = send(requestText(method, authorization), deadline);
    return sent == Io::ok ? readReply(deadline, reply) : sent;
}

LoginOutcome describe(const RtspTarget& target, std::string_view user, std::string_view password,
                      RtspConnection::Clock::time_point deadline, int stopFd) {
    RtspConnection connection(target, stopFd);
    RtspConnection::Reply reply;
    auto outcome = [](RtspConnection::Io io) {
        switch (io) {
            case RtspConnection::Io::notRtsp:
                return LoginOutcome::notRtsp;
            case RtspConnection::Io::stopped:
                return LoginOutcome::stopped;
            default:
                return LoginOutcome::unreachable;
        }
    };
    RtspConnection::Io io = connection.request("DESCRIBE", {}, deadline, reply);
    if (io != RtspConnection::Io::ok) {
        return outcome(io);
    }
    if (reply.status == kStatusUnauthorized) {
        const std::string auth =
            authorizationFor(reply.authenticate, "DESCRIBE", target.url, user, password);
        if (user.empty() || auth.empty()) {
            return LoginOutcome::refused;
        }
        io = connection.request("DESCRIBE", auth, deadline, reply);
        if (io != RtspConnection::Io::ok) {
            return outcome(io);
        }
    }
    if (reply.status >= 200 && reply.status < 300) {
        return LoginOutcome::ok;
    }
    if (reply.status == kStatusUnauthorized || reply.status == kStatusForbidden) {
        return LoginOutcome::refused;
    }
    if (reply.status == kStatusServiceUnavailable) {
        return LoginOutcome::busy;
    }
    return LoginOutcome::noStream;
}

}  // namespace kwnet

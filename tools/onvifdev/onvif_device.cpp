/*
 * Runs an ONVIF device service on one thread of its own. The constructor opens the listener and a
 * wake pipe, then starts serve, which polls both and handles one connection at a time. handle
 * reads one HTTP request within a size and time limit, answers it, and records any accepted time
 * under the mutex. Writing to the pipe in the destructor makes serve return so the thread can be
 * joined. While silent, accepted connections are held open and never answered.
 */
#include "tools/onvifdev/onvif_device.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {
namespace {

using namespace std::chrono_literals;

// Cap on the bytes read per request; reading stops there even if the body is not complete.
constexpr std::size_t kMaxRequest = 64 * 1024;

// Text of the first element with this local name (any namespace prefix), or none.
std::optional<std::string> elementText(const std::string& xml, const std::string& name) {
    // For each '<', the tag name ends at a space, '/' or '>', and any prefix is stripped:
    // "<wsse:Username>admin<" gives tag "Username" and text "admin". Closing tags start with '/',
    // so they never match a name.
    for (std::size_t lt = xml.find('<'); lt != std::string::npos; lt = xml.find('<', lt + 1)) {
        const std::size_t end = xml.find_first_of(" />", lt + 1);
        if (end == std::string::npos) return std::nullopt;
        std::string tag = xml.substr(lt + 1, end - lt - 1);
        if (const auto colon = tag.find(':'); colon != std::string::npos)
            tag = tag.substr(colon + 1);
        if (tag != name) continue;
        const auto gt = xml.find('>', end);
        // The text runs to the next '<'; without one the result is none, so nothing past the end
        // is read.
        const auto next = gt == std::string::npos ? gt : xml.find('<', gt);
        if (next == std::string::npos) return std::nullopt;
        return xml.substr(gt + 1, next - gt - 1);
    }
    return std::nullopt;
}

// Gives -1 when the element is absent; atoi turns text that is not a number into 0.
int intOf(const std::string& xml, const char* name) {
    const auto t = elementText(xml, name);
    return t ? std::atoi(t->c_str()) : -1;
}

// Every status other than 200 gets the reason "Bad Request"; each connection carries a single
// request, hence "Connection: close".
std::string response(int status, const std::string& body) {
    const char* reason = status == 200 ? "OK" : "Bad Request";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string fault(const char* subcode, const char* text) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
               "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:ter=\"http://www.onvif.org/ver10/error\"><s:Body><s:Fault><s:Code>"
               "<s:Value>s:Sender</s:Value><s:Subcode><s:Value>") +
           subcode + "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">" + text +
           "</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>";
}

}  // namespace

OnvifDevice::OnvifDevice(const std::string& address, std::uint16_t port, std::string user,
                         std::string password)
    : address_(address), user_(std::move(user)), password_(std::move(password)) {
    // If listening fails, no thread is started, listening() is false and the destructor has
    // nothing to join.
    listener_ = platform::listenTcp(address, port);
    if (!listener_) return;
    // The port actually bound, which differs from the argument when that was 0.
    port_ = platform::localPort(listener_.get());
    int pipe[2];
    // If the pipe cannot be made, the listener is dropped so that listening() reports the failure.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        listener_.reset();
        return;
    }
    wake_[0].reset(pipe[0]);
    wake_[1].reset(pipe[1]);
    // The thread starts last, once every member that serve reads is set.
    thread_ = std::thread([this] { serve(); });
}

OnvifDevice::~OnvifDevice() {
    if (thread_.joinable()) {
        (void)!::write(wake_[1].get(), "x", 1);
        thread_.join();
    }
}

std::string OnvifDevice::serviceUrl() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/onvif/device_service";
}

void OnvifDevice::onTimeSet(std::function<void(const platform::onvif::UtcDateTime&)> callback) {
    std::lock_guard lock(mutex_);
    onTimeSet_ = std::move(callback);
}

std::optional<platform::onvif::UtcDateTime> OnvifDevice::lastTimeSet() const {
    std::lock_guard lock(mutex_);
    return lastTime_;
}

void OnvifDevice::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
        // Failed polls, such as those interrupted by a signal, are retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked before accepting, so shutdown wins over a waiting client.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        if (silent_) {
            // Hold the connection without answering until the client gives up.
            pollfd w[2] = {{conn.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
            // The 100 ms timeout lets setSilent(false) take effect. The hold ends when the client
            // closes, on wake, or when silence is cleared; the connection then closes as conn
            // leaves scope.
            while (::poll(w, 2, 100) >= 0 && !w[1].revents && silent_) {
                char buf[4096];
                if ((w[0].revents & POLLIN) && ::recv(conn.get(), buf, sizeof(buf), 0) <= 0) break;
            }
            if (w[1].revents) return;
            continue;
        }
        handle(conn.get());
    }
}

void OnvifDevice::handle(int fd) {
    std::string request;
    // One 5 s deadline covers all reads of the request, not each read.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    while (request.size() < kMaxRequest) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !platform::waitReadable(fd, left)) return;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = request.find("\r\n\r\n");
            // Headers are scanned once the blank line arrives, matching Content-Length
            // case-insensitively: "Content-Length: 300" ends reading at headerEnd + 4 + 300 bytes.
            for (std::size_t p = 0; headerEnd != std::string::npos && p < headerEnd;) {
                const auto eol = request.find("\r\n", p);
                if (::strncasecmp(request.c_str() + p, "Content-Length:", 15) == 0) {
                    length = std::strtoul(request.c_str() + p + 15, nullptr, 10);
                }
                p = eol + 2;
            }
        }
        if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + length) break;
    }
    // A request that ended before its headers did, or hit the cap without them, is dropped
    // unanswered. A body cut at the cap is still answered.
    if (headerEnd == std::string::npos) return;
    ++requests_;
    const std::string body = request.substr(std::min(request.size(), headerEnd + 4));
    std::string answer;
    // A plain substring test anywhere in the body, not an element match.
    if (body.find("SetSystemDateAndTime") == std::string::npos) {
        answer = response(400, fault("ter:ActionNotSupported", "Only SetSystemDateAndTime"));
    } else {
        const auto user = elementText(body, "Username");
        const auto digest = elementText(body, "Password");
        const auto nonce = elementText(body, "Nonce");
        const auto created = elementText(body, "Created");
        // Every one of the four elements must be present. The nonce is base64-decoded and the
        // digest recomputed from it, Created and the service's own password.
        const bool authorised =
            user && digest && nonce && created && *user == user_ &&
            *digest == platform::onvif::passwordDigest(platform::onvif::unbase64(*nonce), *created,
                                                       password_);
        if (!authorised) {
            ++refusals_;
            answer = response(400, fault("ter:NotAuthorized", "Sender not authorized"));
        } else {
            std::function<void(const platform::onvif::UtcDateTime&)> callback;
            {
                std::lock_guard lock(mutex_);
                callback = onTimeSet_;
                // Missing date fields are stored as -1.
                lastTime_ = platform::onvif::UtcDateTime{
                    intOf(body, "Year"), intOf(body, "Month"),  intOf(body, "Day"),
                    intOf(body, "Hour"), intOf(body, "Minute"), intOf(body, "Second")};
            }
            // The callback was copied under the lock and runs outside it, so it may call
            // lastTimeSet without deadlock.
            if (callback) callback(*lastTimeSet());
            answer = response(200,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
                              "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                              "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body>"
                              "<tds:SetSystemDateAndTimeResponse/></s:Body></s:Envelope>");
        }
    }
    platform::sendAll(fd, answer.data(), answer.size(), 5s);
}

}  // namespace tools

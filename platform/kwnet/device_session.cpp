/*
 * Runs one device's log-in session. login checks the device with an RTSP DESCRIBE of channel 0's
 * URL, then starts a KeepAlive thread whose OPTIONS answers drive heartbeat. Channels are stored
 * as a credentialed URL and a label, get a ChannelStream thread on startChannel, and pass record
 * requests to it, with its results mapped onto KW_NET error codes. The session mutex serializes
 * each access to channels_ and the log-in state; setClock releases it before its ONVIF request.
 * logout and the destructor stop every channel thread before dropping the keep-alive.
 */
#include "platform/kwnet/device_session.h"

#include <cstdint>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/kwnet/channel_stream.h"
#include "platform/kwnet/diag.h"
#include "platform/kwnet/url_template.h"
#include "platform/onvif/onvif_clock.h"
#include "platform/paths/paths.h"

namespace kwnet {

namespace {

// Each OPTIONS round, retry included, gets one period to answer, so a dead camera costs at most
// one period per round.
constexpr auto kKeepAliveTimeout = kKeepAlivePeriod;
// The streamType value that selects the sub stream; any other value gives the main stream.
constexpr int kSubStreamType = 1;
constexpr auto kTrimInterval = std::chrono::seconds(1);

// Steady-clock ticks as a plain integer, so a time point can live in a std::atomic.
std::int64_t toRep(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// Gives freed heap back to the system at most once per kTrimInterval across all threads, unless
// always is set. Example: last trim at 10.0 s, call at 10.4 s returns early; a call at 11.2 s
// trims and stores 11.2 s.
void releaseFreedMemory(bool always) {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = toRep(std::chrono::steady_clock::now());
    std::int64_t before = last.load();
    const auto interval = std::chrono::steady_clock::duration(kTrimInterval).count();
    if (!always && now - before < interval) {
        return;
    }
    // If two threads both pass the interval test, only the one whose compare-exchange wins trims;
    // a forced call trims anyway.
    if (!last.compare_exchange_strong(before, now) && !always) {
        return;  // another thread trims just now
    }
    ::malloc_trim(0);
}

// lastAnswer_ starts at construction, so alive() reports true for kHeartbeatLimit before the first
// OPTIONS is answered.
KeepAlive::KeepAlive(RtspTarget target)
    : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), lastAnswer_(toRep(Clock::now())) {
    thread_ = std::thread([this, t = std::move(target)]() mutable { run(std::move(t)); });
}

KeepAlive::~KeepAlive() {
    const std::uint64_t one = 1;
    // One count on the eventfd wakes both the poll in run and, through the fd given to
    // RtspConnection, a request in progress; join then waits for run to return.
    if (stop_ && ::write(stop_.get(), &one, sizeof one) != sizeof one) {
        // An eventfd write only fails on overflow, which one write cannot reach.
    }
    thread_.join();
}

bool KeepAlive::alive() const {
    return Clock::now() - Clock::time_point(Clock::duration(lastAnswer_.load())) < kHeartbeatLimit;
}

// Sends OPTIONS once per kKeepAlivePeriod until the eventfd is signalled, and stamps lastAnswer_
// on each answered round; a round without an answer leaves it, so alive() turns false
// kHeartbeatLimit after the last answer.
void KeepAlive::run(RtspTarget target) {
    if (!stop_) {
        return;  // no eventfd: the heartbeat runs out and the device loop logs in again
    }
    RtspConnection connection(std::move(target), stop_.get());
    Clock::time_point next = Clock::now() + kKeepAlivePeriod;
    for (;;) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd fd{stop_.get(), POLLIN, 0};
        // The wait is clamped at zero because a negative poll timeout would block with no end; a
        // readable eventfd means stop.
        if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(wait, 0))) > 0) {
            return;
        }
        // The next round is timed from the start of this one, so a slow answer shortens the
        // following wait instead of stretching the period.
        next = Clock::now() + kKeepAlivePeriod;
        RtspConnection::Reply reply;
        // Both tries below share this deadline rather than getting one each.
        const auto deadline = Clock::now() + kKeepAliveTimeout;
        auto io = connection.request("OPTIONS", {}, deadline, reply);
        if (io != RtspConnection::Io::ok && io != RtspConnection::Io::stopped) {
            // A camera may close an idle connection; one try on a fresh one tells that apart from
            // a camera that is gone.
            io = connection.request("OPTIONS", {}, deadline, reply);
        }
        if (io == RtspConnection::Io::ok) {
            lastAnswer_ = toRep(Clock::now());
        } else if (io == RtspConnection::Io::stopped) {
            return;
        }
    }
}

DeviceSession::DeviceSession(std::string ip, int port, std::string user, std::string password)
    : ip_(std::move(ip)), port_(port), user_(std::move(user)), password_(std::move(password)) {}

// Same teardown as logout, under the lock: channel threads end before the keep-alive thread is
// joined.
DeviceSession::~DeviceSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeAllLocked();
    keepAlive_.reset();
}

// All threads are asked to stop first and joined afterwards, so n channels stop in about the time
// of the slowest rather than the sum.
void DeviceSession::closeAllLocked() {
    for (auto& [number, channel] : channels_) {
        if (channel.stream) {
            channel.stream->requestStop();
        }
    }
    for (auto& [number, channel] : channels_) {
        if (channel.stream) {
            const CameraScope camera(channel.label);
            channel.stream->stop();
        }
    }
    channels_.clear();
}

// Idempotent: a second call while logged in succeeds without contacting the device. The lock is
// held across describe, which is bounded by kLoginTimeout.
int DeviceSession::login() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loggedIn_) {
        return KW_NET_OK;
    }
    // Channel 0's main-stream URL stands for the device; the keep-alive later uses the same
    // target.
    const auto target = parseRtspUrl(streamUrl({ip_, port_, 0, false}));
    if (!target) {
        diagRepeating("%s: the URL template does not give an rtsp:// URL of an IPv4 address",
                      ip_.c_str());
        return KW_NET_ERR_ARGUMENT;
    }
    const LoginOutcome outcome =
        describe(*target, user_, password_, std::chrono::steady_clock::now() + kLoginTimeout);
    switch (outcome) {
        case LoginOutcome::ok:
            break;
        case LoginOutcome::refused:
            diagRepeating("%s: login refused: wrong user name or password", ip_.c_str());
            return KW_NET_ERR_AUTH;
        case LoginOutcome::notRtsp:
            diagRepeating("%s: login failed: the device does not speak RTSP", ip_.c_str());
            return KW_NET_ERR_NOT_RTSP;
        case LoginOutcome::noStream:
            diagRepeating("%s: login failed: the device does not serve channel 0's stream",
                          ip_.c_str());
            return KW_NET_ERR_NO_STREAM;
        case LoginOutcome::busy:
            // Cameras answer so while they start; the next log-in usually succeeds. The device
            // loop logs in every second, so each of these lines is said once in a while.
            diagRepeating("%s: login failed: the device is busy (503 Service Unavailable)",
                          ip_.c_str());
            return KW_NET_ERR_BUSY;
        // Any other outcome counts as an unreachable device.
        default:
            diagRepeating("%s: login failed: no answer", ip_.c_str());
            return KW_NET_ERR_UNREACHABLE;
    }
    // Only a successful log-in starts the keep-alive, so heartbeat stays 0 after any failure.
    keepAlive_ = std::make_unique<KeepAlive>(*target);
    loggedIn_ = true;
    return KW_NET_OK;
}

int DeviceSession::logout() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeAllLocked();
    keepAlive_.reset();
    loggedIn_ = false;
    return KW_NET_OK;
}

int DeviceSession::heartbeat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedIn_ && keepAlive_ && keepAlive_->alive() ? 1 : 0;
}

// Only records the channel; no connection is made until startChannel. Opening the same channel
// twice is a state error, not a replacement.
int DeviceSession::openChannel(int channel, int streamType) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loggedIn_) {
        return KW_NET_ERR_NOT_LOGGED_IN;
    }
    if (channel < 0 || channel >= kMaxChannels) {
        return KW_NET_ERR_ARGUMENT;
    }
    if (channels_.count(channel)) {
        return KW_NET_ERR_STATE;
    }
    const std::string url = streamUrl({ip_, port_, channel, streamType == kSubStreamType});
    // The URL is checked before credentials are added, so the check does not see them.
    if (!parseRtspUrl(url)) {
        diagRepeating("%s ch %d: the URL template does not give an rtsp:// URL of an IPv4 address",
                      ip_.c_str(), channel);
        return KW_NET_ERR_ARGUMENT;
    }
    channels_[channel] = Channel{withCredentials(url, user_, password_),
                                 ip_ + " ch " + std::to_string(channel), nullptr};
    return KW_NET_OK;
}

int DeviceSession::startChannel(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) {
        return KW_NET_ERR_STATE;
    }
    // A repeated start on a running channel is a no-op that still succeeds.
    if (!it->second.stream) {
        it->second.stream = std::make_unique<ChannelStream>(it->second.url, it->second.label);
        it->second.stream->start();
    }
    return KW_NET_OK;
}

int DeviceSession::closeChannel(int channel) {
    // Declared before the lock, so the stream's destructor runs after the lock is released; the
    // map entry is already gone by then.
    std::unique_ptr<ChannelStream> stream;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) {
        return KW_NET_ERR_STATE;
    }
    const CameraScope camera(it->second.label);
    stream = std::move(it->second.stream);
    channels_.erase(it);
    if (stream) {
        stream->stop();
    }
    return KW_NET_OK;
}

int DeviceSession::channelStatus(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channel);
    // 1 only when logged in, the channel is open and started, and its stream reports healthy.
    return loggedIn_ && it != channels_.end() && it->second.stream && it->second.stream->healthy()
               ? 1
               : 0;
}

int DeviceSession::startRecord(int channel, const char* path) {
    if (!path || !*path) {
        return KW_NET_ERR_ARGUMENT;
    }
    // The path is checked and converted before the lock is taken.
    const auto native = platform::toNativePath(std::string_view(path));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end() || !it->second.stream) {
        return KW_NET_ERR_STATE;
    }
    if (!native) {
        diagRepeating("%s: cannot record to %s: its drive is not available",
                      it->second.label.c_str(), path);
        return KW_NET_ERR_ARGUMENT;
    }
    const CameraScope camera(it->second.label);
    switch (it->second.stream->startRecord(*native)) {
        case ChannelStream::RecordResult::ok:
            diag("%s: recording to %s", it->second.label.c_str(), native->c_str());
            return KW_NET_OK;
        // Returned while a file switch waits for its key frame; the caller asks again later.
        case ChannelStream::RecordResult::notReady:
            return KW_NET_ERR_NOT_READY;
        case ChannelStream::RecordResult::failed:
            return KW_NET_ERR_STREAM_FAILED;
        case ChannelStream::RecordResult::format:
            return KW_NET_ERR_FORMAT;
        case ChannelStream::RecordResult::unsupported:
            return KW_NET_ERR_UNSUPPORTED;
        case ChannelStream::RecordResult::file:
            break;
    }
    // Reached for RecordResult::file and any value outside the enum.
    return KW_NET_ERR_FILE;
}

int DeviceSession::stopRecord(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end() || !it->second.stream) {
        return KW_NET_ERR_STATE;
    }
    const CameraScope camera(it->second.label);
    // Returns only after the recording's file is closed.
    it->second.stream->stopRecord();
    return KW_NET_OK;
}

// The log-in check only gates the call; the ONVIF request is made with the session's stored
// address and credentials and needs no RTSP state.
int DeviceSession::setClock(const __NetTime& time) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loggedIn_) {
            return KW_NET_ERR_NOT_LOGGED_IN;
        }
    }
    // RTSP cannot set a clock; the camera's ONVIF device service can. The session lock is not
    // held across the request, so the handle's other calls are not held up by a slow camera.
    const platform::onvif::Result r = platform::onvif::setSystemDateAndTime(
        deviceServiceUrl(ip_, port_), user_, password_,
        {time.year, time.month, time.day, time.hour, time.minute, time.second}, kClockTimeout);
    if (r.status == platform::onvif::Status::ok) {
        return KW_NET_OK;
    }
    // Calibration asks every few minutes; a camera without the service fails each time alike.
    diagRepeating("%s: device clock not set (%s)", ip_.c_str(), redactUrls(r.detail).c_str());
    // Only a refusal is reported as an authentication error; every other failure reads as
    // unreachable.
    return r.status == platform::onvif::Status::refused ? KW_NET_ERR_AUTH : KW_NET_ERR_UNREACHABLE;
}

}  // namespace kwnet

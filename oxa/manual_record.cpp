/*
 * Records one channel of a device into an AVI file through the device library. A Session owns the
 * device handle for the whole call. RecordClip logs in, then opens and starts the channel's main
 * stream. It then retries kw_net_startRecord under a fresh time-stamped name until recording
 * starts, an error that cannot be retried comes back, or kStartPatience runs out. Once recording,
 * it waits for the requested seconds or the stop flag, then stops the record and closes the
 * stream. ClipFileName builds the name the player's search looks for.
 */
#include "oxa/manual_record.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/kwnet/kwnet.h"

namespace oxa {
namespace {

using namespace std::chrono_literals;

// The values the library documents for an RTP-in-RTSP main stream with video into an AVI file.
constexpr int kLinkMode = 1;
constexpr int kMainStream = 0;
constexpr int kVideoOn = 1;
constexpr int kFileTypeAvi = 1;
// The stream's parameters are known once its first packets arrived.
constexpr auto kStartPatience = 15s;
// The stop flag is looked at every 200 ms, both while the recording waits to start and while it
// runs, so a stop takes effect within about that time.
constexpr auto kPoll = 200ms;

// Maps the library's log-in codes to messages; any code not listed gives the general message.
const char* loginError(int rc) {
    switch (rc) {
        case KW_NET_ERR_AUTH:
            return "the device refused the user name or password";
        case KW_NET_ERR_UNREACHABLE:
            return "the device does not answer";
        case KW_NET_ERR_NOT_RTSP:
            return "the device is not an RTSP device";
        case KW_NET_ERR_NO_STREAM:
            return "the device does not serve the stream";
        case KW_NET_ERR_BUSY:
            return "the device is busy";
        default:
            return "the log-in failed";
    }
}

// Owns one device handle of the library: logged out and freed on every path.
class Session {
public:
    // Only registers the address and credentials with the library; a handle of 0 means the library
    // refused them, and RecordClip checks this before any other call.
    explicit Session(const DeviceRecord& d)
        : handle_(kw_net_initServerInfo(d.ip.c_str(), d.port, d.userName.c_str(),
                                        d.password.c_str())) {}
    ~Session() {
        if (handle_ != 0) kw_net_deinitServerInfo(handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    KW_HANDLE get() const { return handle_; }

private:
    KW_HANDLE handle_;
};

// Returns false as soon as stop is seen and true once the whole duration has passed; a stop is
// noticed up to one kPoll late.
bool sleepUnlessStopped(std::chrono::steady_clock::duration d, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 before printing.
std::string ClipFileName(const std::string& deviceName, int channel, const std::tm& start) {
    char tail[64];
    std::snprintf(tail, sizeof(tail), "_CH_%02d_%04d%02d%02d_%02d%02d%02d.avi", channel,
                  start.tm_year + 1900, start.tm_mon + 1, start.tm_mday, start.tm_hour,
                  start.tm_min, start.tm_sec);
    return deviceName + tail;
}

bool RecordClip(const ClipRequest& request, const std::atomic<bool>& stop, std::string& path,
                Failure& failure) {
    const DeviceRecord& d = request.device;
    // Declared before the first return, so the handle is released on every failure path below.
    Session session(d);
    if (session.get() == 0) {
        failure = {kExitFailed, "the device library refused the device's address or credentials"};
        return false;
    }
    const std::string device = d.ip + " channel " + std::to_string(request.channel);
    if (const int rc = kw_net_userLogin(session.get()); rc != KW_NET_OK) {
        failure = {kExitFailed, d.ip + ": " + loginError(rc)};
        return false;
    }
    if (kw_net_openChannelStream(session.get(), request.channel, kLinkMode, kMainStream, 0) !=
            KW_NET_OK ||
        kw_net_startChannelStream(session.get(), request.channel, kLinkMode, kVideoOn) !=
            KW_NET_OK) {
        failure = {kExitFailed, device + ": the stream cannot be opened"};
        return false;
    }
    std::error_code ec;
    // The error is ignored: if the folder cannot be made, kw_net_startRecord fails and the message
    // names the folder.
    std::filesystem::create_directories(request.folder, ec);

    // A name is taken once: the library never replaces a file, so a clash moves to the next
    // second's name.
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    // Starts as not-ready, so if stop is already set the loop never runs and the failure branch
    // reports a stop before recording began.
    int rc = KW_NET_ERR_NOT_READY;
    while (!stop.load()) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // The name is rebuilt from the local time on each try; after a clash, tries within the
        // same second repeat the name (kPoll is 200 ms) until the second turns.
        path =
            (std::filesystem::path(request.folder) / ClipFileName(d.name, request.channel, local))
                .string();
        rc = kw_net_startRecord(session.get(), request.channel, path.c_str(), kFileTypeAvi);
        if (rc == KW_NET_OK) break;
        // Only not-ready (stream parameters still unknown) and file errors are retried, and only
        // until the deadline; any other code ends the loop at once.
        if ((rc != KW_NET_ERR_NOT_READY && rc != KW_NET_ERR_FILE) ||
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (rc != KW_NET_OK) {
        // The stream is closed here; the handle itself is freed when the Session goes out of
        // scope.
        kw_net_closeChannelStream(session.get(), request.channel, kLinkMode, 0);
        failure = {kExitFailed, stop.load() ? device + ": stopped before recording began"
                                            : device +
                                                  ": recording did not start (no stream, or "
                                                  "the file cannot be created in " +
                                                  request.folder + ")"};
        return false;
    }
    // The result is ignored: an early stop still ends the record normally, so the shortened file
    // is closed and kept.
    sleepUnlessStopped(std::chrono::seconds(request.seconds), stop);
    const int stopped = kw_net_stopRecord(session.get(), request.channel);
    kw_net_closeChannelStream(session.get(), request.channel, kLinkMode, 0);
    if (stopped != KW_NET_OK) {
        // path still names the file, so the message points at the partial recording.
        failure = {kExitFailed, device + ": the recording failed while it ran: " + path};
        return false;
    }
    return true;
}

}  // namespace oxa

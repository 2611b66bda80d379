// One login handle's device: its log-in, keep-alive and channels.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kwnet/kwnet.h"
#include "platform/kwnet/rtsp_client.h"
#include "platform/net/socket.h"

namespace kwnet {

class ChannelStream;

// Gives the memory that ended sessions and channels freed back to the system. Every channel and
// keep-alive is a thread of its own, and glibc gives each thread an allocator arena of its own
// (up to eight per CPU); the memory freed in them when a thread ends is kept, scattered over
// many arenas, and a site whose cameras drop every night grows at each reconnection. always:
// trim now; otherwise at most once a second, so closing many channels in a row costs one trim.
void releaseFreedMemory(bool always);

inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(2);
inline constexpr auto kHeartbeatLimit = std::chrono::seconds(5);
// A login must answer within the bound of every call (2.5 s).
inline constexpr auto kLoginTimeout = std::chrono::milliseconds(2000);
inline constexpr int kMaxChannels = 256;
// Setting a camera's clock must also return within the bound of every call.
inline constexpr auto kClockTimeout = std::chrono::milliseconds(2000);

// OPTIONS every 2 s on a thread of its own; any answer counts.
class KeepAlive {
public:
    using Clock = std::chrono::steady_clock;
    explicit KeepAlive(RtspTarget target);
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    bool alive() const;

private:
    void run(RtspTarget target);
    platform::UniqueFd stop_;  // eventfd, readable once the keep-alive must end
    std::atomic<Clock::rep> lastAnswer_;
    std::thread thread_;
};

class DeviceSession {
public:
    DeviceSession(std::string ip, int port, std::string user, std::string password);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    int login();
    int logout();
    int heartbeat();
    int openChannel(int channel, int streamType);
    int startChannel(int channel);
    int closeChannel(int channel);
    int channelStatus(int channel);
    int startRecord(int channel, const char* path);
    int stopRecord(int channel);
    int setClock(const __NetTime& time);
    // The device as diagnostic lines name it.
    const std::string& ip() const { return ip_; }

private:
    struct Channel {
        std::string url;  // with credentials: never logged
        std::string label;
        std::unique_ptr<ChannelStream> stream;
    };
    void closeAllLocked();

    const std::string ip_;
    const int port_;
    const std::string user_;
    const std::string password_;

    std::mutex mutex_;  // every call of the handle
    bool loggedIn_ = false;
    std::unique_ptr<KeepAlive> keepAlive_;
    std::map<int, Channel> channels_;
};

}  // namespace kwnet

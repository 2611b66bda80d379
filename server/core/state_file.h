// The server's state as the suite's client reads it: whether the server is starting, records or
// stands idle (and why), and every channel of every device with its state and, while it does not
// record, the reason. The control port never answers, so the server publishes this in a small
// file of its program folder, rewritten whole (temporary file and rename) on every change, like
// the watchdog's flag. docs/recording-core.md argues the form.
//
// The format and its reader live here too, so the writer and the client's reader cannot drift:
//   pid=<the server's process id>
//   phase=starting|idle|recording
//   why=<why an idle server does not record; empty when the server does not know>
//   channel=<DevID>|<IP>|<port>|<0-based channel>|<ChannelState>|<since>|<note>|<reason>
// <since> is the steady clock in milliseconds (CLOCK_MONOTONIC, shared by every process of the
// machine) at which the device was last loaded, started or given new credentials, so a client
// can tell a state that follows its command from one that came before it. <note> says what the
// reason is: none, waiting (not a failure: the stream is opening), plan (outside its recording
// plan), retrying (a failure the server tries again and that may pass on its own: no answer,
// busy, a lost heartbeat or stream) or failure (a cause someone must act on: a refused log-in,
// something that is no camera, a stream that cannot be recorded, a recording disk at fault).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessly {

inline constexpr char kStateFileName[] = "Tessly.state";
// A reader refuses anything larger: 99 channels of hundreds of devices stay far below it.
inline constexpr std::size_t kStateFileMaxBytes = 1 << 20;
// Whatever lies at the path before: a file others may write would let anyone tell the client a
// false state.
inline constexpr unsigned kStateFileMode = 0600;

enum class ServerPhase { starting, idle, recording };
enum class ChannelNote { none, waiting, plan, retrying, failure };

struct PublishedChannel {
    int devId = 0;
    std::string ip;
    int port = 0;
    int channel = 0;
    int state = 0;  // ChannelState
    std::int64_t since = 0;
    ChannelNote note = ChannelNote::none;
    std::string reason;
};

struct PublishedState {
    long pid = 0;
    ServerPhase phase = ServerPhase::starting;
    std::string why;
    std::vector<PublishedChannel> channels;
};

// The steady clock in milliseconds, as <since> holds it.
std::int64_t SteadyMilliseconds();

std::string FormatState(const PublishedState& state);
// The state of the text, or none with what is wrong in error (never throws).
std::optional<PublishedState> ParseState(std::string_view text, std::string& error);

// The server's writer. Every thread may call it; each change that alters the file's text
// rewrites it, in order (a later text is never replaced by an earlier one).
class StatePublisher {
public:
    static StatePublisher& Instance();

    // Starts writing to the native path: phase starting, no channel. An empty path stops.
    void Open(const std::string& nativePath);
    void SetPhase(ServerPhase phase, const std::string& why = {});
    ServerPhase Phase() const;
    // One channel's state and reason (device threads). A row not known yet is added.
    void SetChannel(PublishedChannel row);
    // The devices of the map, after it changed: rows of other devices go, new rows are added
    // with the state they bring, known rows keep theirs.
    void SetDevices(const std::vector<PublishedChannel>& rows);
    // The device starts again (a start of recording, new credentials): its rows lose their old
    // state and reason, and carry a new <since>.
    void TouchDevice(int devId);
    PublishedState Snapshot() const;

private:
    void Publish(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::string m_path;
    PublishedState m_state;
    std::uint64_t m_version = 0;
    // Held while a text goes to disk, so two writers never swap their renames.
    std::mutex m_writeMutex;
    std::uint64_t m_written = 0;
    bool m_writeFailed = false;  // under m_writeMutex
};

}  // namespace tessly

// The control port: one-way commands from the outside client that edits the server database.
//
// The client writes a device's DeviceInfo and Schedule rows itself and then tells the running
// server what changed, one 128-byte __ControlCommand at a time. The server never answers.
//
// This file holds the wire record, its checks, and the sockets of the port (listener and
// connections) without any window: the main window watches the descriptors on its own thread and
// hands each whole command to its handler. A client writes each command whole, so only bytes
// that end where a write ended and make whole 128-byte frames are taken as commands.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "platform/net/socket.h"

// __ControlCommand, 128 bytes, little-endian. Bytes not listed are not read.
inline constexpr std::size_t kControlCommandSize = 128;
inline constexpr std::size_t kCmdCodeOffset = 0;
inline constexpr std::size_t kCmdDevIdOffset = 4;
inline constexpr std::size_t kCmdIpAddrOffset = 36;
inline constexpr std::size_t kCmdIpAddrBytes = 24;
inline constexpr std::size_t kCmdUserNameOffset = 60;
inline constexpr std::size_t kCmdUserNameBytes = 32;
inline constexpr std::size_t kCmdPasswordOffset = 92;
inline constexpr std::size_t kCmdPasswordBytes = 32;
// A device's user name and password hold at most this many characters (the DeviceInfo record).
inline constexpr std::size_t kCmdCredentialMaxChars = 31;

enum ControlCommandCode : std::int8_t {
    CMD_ADD_DEVICE = 1,
    CMD_DELETE_DEVICE = 2,
    CMD_STOP_DISK_CHECK = 3,
    CMD_SET_USER_PASSWORD = 4,
};

// The record as it travels. Text fields are UTF-8 ended by a NUL inside the field. The frame is
// encoded and decoded field by field (little-endian), never by copying this struct.
struct __ControlCommand {
    std::int8_t nCommand = 0;
    std::uint8_t reserved1[3] = {};
    std::int32_t DevID = 0;
    std::uint8_t reserved2[28] = {};
    char IPAddr[kCmdIpAddrBytes] = {};
    char UserName[kCmdUserNameBytes] = {};
    char Password[kCmdPasswordBytes] = {};
    std::uint8_t reserved3[4] = {};
};
static_assert(sizeof(__ControlCommand) == kControlCommandSize);
static_assert(offsetof(__ControlCommand, DevID) == kCmdDevIdOffset);
static_assert(offsetof(__ControlCommand, IPAddr) == kCmdIpAddrOffset);
static_assert(offsetof(__ControlCommand, UserName) == kCmdUserNameOffset);
static_assert(offsetof(__ControlCommand, Password) == kCmdPasswordOffset);

using ControlFrame = std::array<std::uint8_t, kControlCommandSize>;

// The client's side: the 128 bytes of a record (unlisted bytes zero).
ControlFrame EncodeControlCommand(const __ControlCommand& command);

// A command that passed every check, ready for the window's handlers.
struct ControlRequest {
    ControlCommandCode code = CMD_ADD_DEVICE;
    std::int32_t devId = 0;
    std::string ip;                        // CMD_ADD_DEVICE: dotted IPv4, UTF-8 as sent
    std::optional<std::wstring> userName;  // CMD_SET_USER_PASSWORD: none when the first byte is 0
    std::optional<std::wstring> password;
};

// What one frame carries: a request, or nothing with the reason (for the diagnostic log). A
// command value other than 1 to 4 gives nothing with an empty reason: it is ignored silently.
struct ControlParse {
    std::optional<ControlRequest> request;
    std::string error;
};

// Reads only the fields the command uses, each only within its own bytes: a text field without a
// NUL, with invalid UTF-8 or longer than the record allows is refused, and so is an IP that is
// not dotted IPv4.
ControlParse ParseControlCommand(std::span<const std::uint8_t, kControlCommandSize> frame);

// Whether bytes read from a connection can be the start of a command: the command value is 1 to
// 4 and every text field the command uses that has fully arrived holds its NUL. Fewer bytes than a
// frame are judged by what has come; no bytes at all can still start one.
bool StartsControlCommand(std::span<const std::uint8_t> bytes);

// Cuts the bytes of one connection into commands.
//
// The record has no marker and no length, so a byte out of step cannot be told from a command
// by its content, and bytes kept from one write to join the next would let stray writes add up
// to a command nobody wrote. The framer uses the one other thing it knows: a client writes each
// command whole, and at a moment when nothing more is waiting on the connection the bytes read
// so far end where one of the client's writes ended. Bytes are judged only at such a moment ("at
// rest"), and nothing is held from one rest to the next:
// - a whole number of frames is taken as commands, frame by frame (a frame that cannot start a
//   command is dropped with everything after it);
// - anything else is dropped: stray bytes, a command split over writes, a command read together
//   with stray bytes.
// A frame may be lost this way, never turned into another; docs/control-port.md lists what is
// lost and the one input the bytes and their timing cannot tell from a client's.
class ControlFramer {
public:
    struct Result {
        std::vector<ControlFrame> frames;  // in arrival order
        std::size_t stray = 0;             // bytes dropped because they start no command
        std::size_t partial = 0;           // bytes dropped because they are not whole frames
        std::size_t flooded = 0;           // bytes dropped because too many came without a pause
    };

    // Bytes of one receive. atRest: nothing more was waiting on the connection after them.
    Result Feed(std::span<const std::uint8_t> bytes, bool atRest);
    // Bytes received since the last rest, neither taken nor dropped yet.
    std::size_t Pending() const { return m_reading.size(); }

private:
    void judge(Result& result);

    std::vector<std::uint8_t> m_reading;  // arrived since the last rest
    bool m_discarding = false;            // a flood is dropped up to the next rest
};

// Bytes that may arrive without a moment when nothing more was waiting (a loopback socket's
// default receive buffer holds less).
inline constexpr std::size_t kControlMaxUnjudged = 256 * 1024;

// Ports and limits of the listener.
inline constexpr int kControlPortFirst = 20011;
inline constexpr int kControlBindAttempts = 3;  // 20011, 20012, 20013
// Connections the kernel keeps ready beyond the open ones: as many as it allows (it caps the
// number at net.core.somaxconn, 4096 on Debian 12). While the queue is full the kernel drops a
// client's connection request, which tries again only 1 and 3 s later, so a local program that
// renews its connections as fast as they are closed must not be able to fill it: at 128, 200
// renewed connections kept `OXA` out for good.
inline constexpr int kControlListenBacklog = SOMAXCONN;
// Open at once. A client that finds them all taken is not kept waiting: the connection idle the
// longest is closed to make room for it.
inline constexpr std::size_t kControlMaxConnections = 20;
// A connection whose client connected less than this ago is never closed to make room: its client
// may not have written its command yet (it writes as soon as it has connected, but may be
// scheduled late).
inline constexpr std::chrono::milliseconds kControlFreshGrace{500};
inline constexpr std::size_t kControlReadBytes = 1024;
// A client writes its command as soon as it has connected. A connection that has brought no whole
// command for this long is closed, so connections that say nothing cannot hold every place and
// a waiting client is taken within this time.
inline constexpr std::chrono::milliseconds kControlIdleLimit{10000};
// How often the listener looks for such connections.
inline constexpr std::chrono::milliseconds kControlIdleSweep{1000};
// Lines about single connections (one closed, bytes one dropped) written at most per period; the
// rest are summed up in one line when the period is over. Connections that pour junk, or that are
// renewed as fast as they are closed, would otherwise write the diagnostic log full (80,000
// lines in 76 s from 20 of them).
inline constexpr std::size_t kControlLogLines = 20;
inline constexpr std::chrono::seconds kControlLogPeriod{60};

// Settings in lang/languageVELMO.ini.
inline constexpr wchar_t kSvrConfigSection[] = L"SVRCONFIG";
inline constexpr wchar_t kSvrPortKey[] = L"SVRPORT";
inline constexpr wchar_t kBindAddrKey[] = L"BINDADDR";
// The client shares the database file, so it runs on this machine, and the port has no
// authentication: loopback unless the site widens it ("0.0.0.0" is every address).
inline constexpr char kDefaultBindAddress[] = "127.0.0.1";

// The address from key BINDADDR of the ini; the default when missing or not dotted IPv4 (the
// latter with a diagnostic line).
std::string ReadBindAddress(const std::wstring& langIni);

class ControlPort {
public:
    ControlPort() = default;
    ~ControlPort() = default;  // closes every socket
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;

    enum class ListenResult { listening, bindFailed };

    // Binds at port, then at the next ports, kControlBindAttempts in all, writing the retry line
    // of the diagnostic log before each retry; port ends as the port in use (or the last one
    // tried). When listening, writes the port to SVRPORT of langIni.
    ListenResult Listen(const std::string& address, int& port, const std::wstring& langIni);
    // Closes the listener and every connection.
    void Close();

    bool IsListening() const { return static_cast<bool>(m_listen); }
    int ListenFd() const { return m_listen.get(); }
    // The listener is worth watching only while a connection may still be taken: below the
    // limit, or at it while some connection may be closed to make room (one whose client
    // connected at least grace ago and that holds no command).
    bool WantsAccept(std::chrono::milliseconds grace) const;
    struct Accepted {
        int fd = -1;      // the connection taken, or -1 (none waiting, no room, failure)
        int closed = -1;  // the idle connection closed to make room for it, or -1
    };
    // Takes one waiting connection. At the limit, with a client waiting, the connection idle the
    // longest (no whole command for the longest time) among those that may be closed is closed
    // first.
    Accepted Accept(std::chrono::milliseconds grace);

    std::size_t ConnectionCount() const { return m_connections.size(); }
    std::vector<int> ConnectionFds() const;
    // Bytes of the connection read but neither run nor dropped yet (0 for an unknown one).
    std::size_t PendingBytes(int fd) const;

    struct ReadResult {
        std::vector<ControlFrame> frames;
        bool closed = false;  // the connection is gone: peer closed, or the receive failed
    };
    // One receive of at most kControlReadBytes on the connection, handed to its framer
    // (ControlFramer); whole commands come back in arrival order. The first bytes dropped on a
    // connection get a diagnostic line, the others a count at its end. On the peer's close or a
    // failed receive the connection is closed, and bytes short of a frame are dropped.
    ReadResult Read(int fd);
    // Closes every connection that has brought no whole command for limit (since it was taken or
    // since its last command) and may not hold one: nothing waiting to be read, or nothing but
    // dropped bytes since its last command; their descriptors. Also sums up the lines left out of
    // the log when their period is over.
    std::vector<int> CloseIdle(std::chrono::steady_clock::time_point now,
                               std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        platform::UniqueFd fd;
        ControlFramer framer;
        Clock::time_point connected;    // when its client connected (or sent its last bytes)
        Clock::time_point lastCommand;  // or when it was taken
        // It brought bytes that were dropped since its last command (or since it was taken). No
        // client of the port does: what it has not read yet is taken for more of the same.
        bool droppedSinceCommand = false;
        std::size_t dropped = 0;    // bytes dropped in all
        std::size_t accounted = 0;  // of them, written or summed up in the log already
    };
    using Connections = std::map<int, Connection>;

    // Lines about single connections in the current period, and what was left out of it.
    struct LogBudget {
        Clock::time_point start{};
        std::size_t written = 0;
        std::size_t closedIdle = 0;
        std::size_t closedForRoom = 0;
        std::size_t closedFailed = 0;
        std::size_t droppedBytes = 0;
    };

    // Whether the connection may still hold a command: bytes unread or not yet judged, unless it
    // has brought nothing but dropped bytes since its last command.
    static bool mayHoldCommand(int fd, const Connection& c);
    // Whether the connection may be closed to make room: connected at least grace ago and holding
    // no command.
    static bool mayMakeRoom(int fd, const Connection& c, Clock::time_point now,
                            std::chrono::milliseconds grace);

    // Whether a line about one connection may be written now (false: the caller counts it in
    // m_log for the summing up).
    bool mayLog(Clock::time_point now);
    // Writes the line that sums up what was left out, if anything was, and starts a new period.
    void sumUpLog(Clock::time_point now);
    // Bytes dropped on the connection: the first drop of a connection is said with why, the
    // later ones are counted and said at its end.
    enum class Drop { stray, partial, flood, shortAtClose };
    void noteDropped(Connection& c, std::size_t bytes, Drop why, Clock::time_point now);
    // Forgets the connection and closes it, saying the bytes dropped on it not said yet.
    Connections::iterator endConnection(Connections::iterator it, Clock::time_point now);

    platform::UniqueFd m_listen;
    Connections m_connections;
    LogBudget m_log;
};

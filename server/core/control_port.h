// The control port: one-way commands from the outside client that edits the server database.
//
// The client writes a device's DeviceInfo and Schedule rows itself and then tells the running
// server what changed, one 128-byte __ControlCommand at a time. The server never answers.
//
// This file holds the wire record, its checks, and the sockets of the port (listener and
// connections) without any window: the main window watches the descriptors on its own thread and
// hands each whole command to its handler. TCP is a stream, so every connection keeps a buffer
// and every complete 128-byte frame is one command, however the network split or joined the
// client's writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Ports and limits of the listener.
inline constexpr int kControlPortFirst = 20011;
inline constexpr int kControlBindAttempts = 3;  // 20011, 20012, 20013
inline constexpr int kControlListenBacklog = 20;
inline constexpr std::size_t kControlMaxConnections = 20;  // open at once
inline constexpr std::size_t kControlReadBytes = 1024;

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
    // The listener is worth watching only while a connection may still be taken.
    bool WantsAccept() const {
        return IsListening() && m_connections.size() < kControlMaxConnections;
    }
    // Takes one waiting connection: its descriptor, or -1 (none waiting, at the limit, failure).
    int Accept();

    std::size_t ConnectionCount() const { return m_connections.size(); }
    std::vector<int> ConnectionFds() const;

    struct ReadResult {
        std::vector<ControlFrame> frames;
        bool closed = false;  // the connection is gone: peer closed, or the receive failed
    };
    // One receive of at most kControlReadBytes on the connection. Whole frames come back in
    // arrival order; the rest waits for the next read. Buffered bytes that cannot start a command
    // (stray bytes, or a frame read out of step) are dropped up to the end of this read, with one
    // diagnostic line, so the client's next whole write is read in step again. On the peer's
    // close or a failed receive the connection is closed, and bytes short of a frame are dropped
    // with a diagnostic line.
    ReadResult Read(int fd);
    // Closes one connection (no-op for an unknown descriptor).
    void CloseConnection(int fd);

private:
    struct Connection {
        platform::UniqueFd fd;
        std::vector<std::uint8_t> pending;  // fewer than kControlCommandSize bytes between reads
    };

    platform::UniqueFd m_listen;
    std::map<int, Connection> m_connections;
};

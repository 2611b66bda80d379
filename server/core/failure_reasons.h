// Why a camera is not recorded, in words an operator can act on, and how a failure that repeats
// is written to the diagnostic log without flooding it.
#pragma once

#include <cstdint>
#include <string>

// The reason for a failed log-in (kw_net_userLogin's result; 0 from kw_net_initServerInfo counts
// as KW_NET_ERR_ARGUMENT), such as "login refused (user name or password)".
std::string LoginFailureText(int code, int port);
// Whether a failed log-in has a cause someone must act on (a refused user name or password,
// something that is no RTSP camera, a stream address the camera does not serve, credentials that
// cannot be used), rather than one that may pass while the server tries again (no answer, busy).
bool IsLastingLoginFailure(int code);
// The reason for a failed start of recording (kw_net_startRecord's result).
std::string StartFailureText(int code);
// Whether a start that failed so means the stream cannot be recorded as it is: the channel then
// shows its error state until a start succeeds.
bool IsStartRefusal(int code);
// Whether a start that failed so is the recording disk's fault (the file cannot be made or
// written: a read-only, full or failing drive), not the camera's.
bool IsDiskFault(int code);
// The reason for a start that failed for the recording disk (IsDiskFault), naming its root.
std::string DiskRefusalText(const std::string& root);
// The reason for starts that fail because the recording drive (a root such as D:\) is not
// there: unmounted, or its folder moved away.
std::string DriveAbsentText(const std::string& root);

// A failure that repeats is said once with its reason, again when the reason changes, and now
// and then while it lasts with its count: at the 2nd, 4th, 8th... failure in a row and at least
// once every kRepeatedFailureLinePeriod. A camera answering 503 for a day so writes about 40
// lines, not 86,400.
inline constexpr std::int64_t kRepeatedFailureLinePeriod = 3600;  // seconds

class RepeatedFailure {
public:
    // Counts one failure at the time (epoch seconds); true when a line is due.
    bool Note(const std::string& reason, std::int64_t now);
    // The failure is over: how many there were in a row (0 when none).
    int Clear();
    int Count() const { return m_count; }
    const std::string& Reason() const { return m_reason; }

private:
    std::string m_reason;
    int m_count = 0;
    std::int64_t m_lastLine = 0;
};

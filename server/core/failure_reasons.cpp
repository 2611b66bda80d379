/*
 * Turns device-library error codes into operator-readable reasons and sorts them into lasting
 * log-in failures, refusals to record and disk faults. RepeatedFailure throttles how often a
 * failure that keeps happening is logged. Its Note is called on each failure and Clear when the
 * failure ends. The reason text, the count and the time of the last line are kept between calls.
 */
#include "server/core/failure_reasons.h"

#include "platform/kwnet/kwnet.h"

// The port appears only in the texts for no answer and not-RTSP. An unknown code falls to the
// default, which quotes the raw number.
std::string LoginFailureText(int code, int port) {
    const std::string onPort = "port " + std::to_string(port);
    switch (code) {
        case KW_NET_ERR_AUTH:
            return "login refused (user name or password)";
        case KW_NET_ERR_UNREACHABLE:
            return "no answer on " + onPort;
        case KW_NET_ERR_NOT_RTSP:
            return onPort + " answers, but not as an RTSP camera";
        case KW_NET_ERR_NO_STREAM:
            return "the camera does not serve the stream's address (config/kwnet.ini)";
        case KW_NET_ERR_BUSY:
            return "the camera answers that it is busy (503)";
        case KW_NET_ERR_ARGUMENT:
            return "its address, user name or password cannot be used";
        default:
            return "login failed (device library error " + std::to_string(code) + ")";
    }
}

std::string StartFailureText(int code) {
    switch (code) {
        case KW_NET_ERR_UNSUPPORTED:
            return "the stream cannot be recorded: it has no video, or its codec cannot go into "
                   "an AVI file";
        case KW_NET_ERR_FORMAT:
            return "the stream cannot be recorded: its picture size or format is not known";
        case KW_NET_ERR_FILE:
            // No root is known here, so the text names no drive.
            return DiskRefusalText({});
        case KW_NET_ERR_STREAM_FAILED:
            return "writing the stream failed";
        default:
            return "the start of recording failed (device library error " + std::to_string(code) +
                   ")";
    }
}

bool IsLastingLoginFailure(int code) {
    return code == KW_NET_ERR_AUTH || code == KW_NET_ERR_NOT_RTSP || code == KW_NET_ERR_NO_STREAM ||
           code == KW_NET_ERR_ARGUMENT;
}

bool IsStartRefusal(int code) {
    return code == KW_NET_ERR_UNSUPPORTED || code == KW_NET_ERR_FORMAT;
}

bool IsDiskFault(int code) { return code == KW_NET_ERR_FILE; }

std::string DiskRefusalText(const std::string& root) {
    // An empty root drops both the name and its trailing space.
    return "the recording disk " + (root.empty() ? std::string() : root + " ") +
           "refuses its file: it cannot be created or written (a read-only, full or failing "
           "drive)";
}

std::string DriveAbsentText(const std::string& root) {
    return "its recording drive " + root + " is not available (not mounted, or its folder is gone)";
}

bool RepeatedFailure::Note(const std::string& reason, std::int64_t now) {
    // The first failure, or a new reason, restarts the count at 1 and is always due.
    if (reason != m_reason || m_count == 0) {
        m_reason = reason;
        m_count = 1;
        m_lastLine = now;
        return true;
    }
    ++m_count;
    // A clock set back counts as a period gone by.
    const bool due = (m_count & (m_count - 1)) == 0 ||
                     now - m_lastLine >= kRepeatedFailureLinePeriod || now < m_lastLine;
    if (due) m_lastLine = now;
    return due;
}

// Resetting the count makes the next Note a fresh failure, even with the same reason.
int RepeatedFailure::Clear() {
    const int count = m_count;
    m_count = 0;
    m_reason.clear();
    return count;
}

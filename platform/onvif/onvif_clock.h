// Sets a camera's clock through its ONVIF device service.
//
// RTSP has no way to set a camera's clock, but the cameras that serve RTSP speak ONVIF for their
// management: SetSystemDateAndTime (SOAP 1.2 over HTTP POST) with manual date and time in UTC,
// the time zone left as the camera has it, authenticated by a WS-Security UsernameToken password
// digest. Only the HTTP status and a SOAP fault are read from the answer; there is no XML parser.
// Leaves out: every other ONVIF operation, HTTP digest authentication, TLS.
#pragma once

#include <chrono>
#include <string>

namespace platform::onvif {

// Local wall-clock time to set (converted to UTC by the machine's time zone).
struct LocalDateTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

struct UtcDateTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

enum class Status { ok, refused, unreachable, failed };

struct Result {
    Status status;
    // For a diagnostic line: the HTTP status or transport error and the fault text, never the
    // password or the nonce.
    std::string detail;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{2000};

UtcDateTime toUtc(const LocalDateTime& local);

// The request's XML for the given values (exposed for tests and for the test device).
std::string buildRequest(const std::string& user, const std::string& passwordDigest,
                         const std::string& nonceBase64, const std::string& created,
                         const UtcDateTime& utc, bool daylightSavings);

// Base64(SHA-1(nonce + created + password)), nonce being the raw bytes.
std::string passwordDigest(const std::string& nonce, const std::string& created,
                           const std::string& password);
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

// Sends SetSystemDateAndTime to serviceUrl ("http://IP:80/onvif/device_service"); returns within
// the time-out whatever the camera does.
Result setSystemDateAndTime(const std::string& serviceUrl, const std::string& user,
                            const std::string& password, const LocalDateTime& local,
                            std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace platform::onvif

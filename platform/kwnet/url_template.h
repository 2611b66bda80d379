// Stream URLs of a device from the templates in the suite's config/kwnet.ini.
//
// [Default] holds MainUrl, SubUrl and DeviceService; [Devices] may send a device (key: its IP text)
// to a section of its own kind with the same keys. Placeholders: {ip}, {port} (the device's port),
// {channel} (0-based), {channel1} (1-based), {stream} (main or sub), {streamtype} (0 or 1). Without
// the file the built-in default, the form that tools/testcam serves, applies.
#pragma once

#include <string>
#include <string_view>

namespace kwnet {

inline constexpr char kTemplateFile[] = "config/kwnet.ini";
inline constexpr wchar_t kDefaultSection[] = L"Default";
inline constexpr wchar_t kDevicesSection[] = L"Devices";
inline constexpr wchar_t kMainUrlKey[] = L"MainUrl";
inline constexpr wchar_t kSubUrlKey[] = L"SubUrl";
inline constexpr char kBuiltInMainUrl[] = "rtsp://{ip}:{port}/ch{channel}/main";
inline constexpr char kBuiltInSubUrl[] = "rtsp://{ip}:{port}/ch{channel}/sub";
// The camera's ONVIF device service, through which its clock is set ({ip} and {port} as above).
inline constexpr wchar_t kDeviceServiceKey[] = L"DeviceService";
inline constexpr char kBuiltInDeviceService[] = "http://{ip}:80/onvif/device_service";

struct StreamAddress {
    std::string ip;
    int port = 0;
    int channel = 0;
    bool sub = false;
};

std::string expandTemplate(std::string_view pattern, const StreamAddress& address);

// The stream's URL without credentials; the template file is read on every call, so an edit
// takes effect at the next log-in or channel open.
std::string streamUrl(const StreamAddress& address);

// The device's ONVIF device service URL, from the same sections as its streams.
std::string deviceServiceUrl(const std::string& ip, int port);

// RFC 3986 percent-encoding of every ASCII character but the unreserved ones; the bytes of
// non-ASCII characters stay as they are (device_rules::KeptInStreamUrl says why).
std::string percentEncode(std::string_view text);

// The URL with "user:password@" (percent-encoded) after the scheme; unchanged for an empty user.
std::string withCredentials(std::string_view url, std::string_view user, std::string_view password);

}  // namespace kwnet

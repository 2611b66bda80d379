/*
 * Builds a device's stream and ONVIF device-service URLs by reading a template from the suite's
 * INI file and expanding its placeholders, and can insert percent-encoded credentials after the
 * scheme. streamUrl and deviceServiceUrl both look the template up through templateFor, which
 * reads the file on every call, and use the built-in pattern when that lookup comes back empty.
 * expandTemplate does the substitution for both.
 */
#include "platform/kwnet/url_template.h"

#include <utility>

#include "common/device_rules.h"
#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"

namespace kwnet {

std::string expandTemplate(std::string_view pattern, const StreamAddress& a) {
    // Each name must match in full, closing brace included, so "{channel}" never swallows the
    // start of "{channel1}" and the order of entries does not matter; with channel 0,
    // "ch{channel1}" gives "ch1".
    const std::pair<std::string_view, std::string> fields[] = {
        {"{ip}", a.ip},
        {"{port}", std::to_string(a.port)},
        {"{channel}", std::to_string(a.channel)},
        {"{channel1}", std::to_string(a.channel + 1)},
        {"{stream}", a.sub ? "sub" : "main"},
        {"{streamtype}", a.sub ? "1" : "0"},
    };
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        bool replaced = false;
        if (pattern[i] == '{') {
            for (const auto& [name, value] : fields) {
                if (pattern.substr(i, name.size()) == name) {
                    out += value;
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        // An unknown name such as "{foo}" is copied one character at a time. Substituted values
        // are appended and never scanned again, so an IP containing "{port}" stays literal.
        if (!replaced) {
            out += pattern[i++];
        }
    }
    return out;
}

namespace {

// The template of the key for the device: its kind's section first, then [Default].
std::string templateFor(const std::string& ip, const wchar_t* key) {
    const std::wstring file = Utf8ToWideLenient((platform::suiteDir() / kTemplateFile).string());
    std::wstring pattern;
    // The [Devices] entry is keyed by the IP text. An empty kind, or a kind section without this
    // key, both fall through to [Default].
    const std::wstring kind = platform::iniReadString(file, kDevicesSection, Utf8ToWideLenient(ip));
    if (!kind.empty()) {
        pattern = platform::iniReadString(file, kind, key);
    }
    if (pattern.empty()) {
        pattern = platform::iniReadString(file, kDefaultSection, key);
    }
    return WideToUtf8(pattern);
}

}  // namespace

std::string streamUrl(const StreamAddress& address) {
    const std::string pattern = templateFor(address.ip, address.sub ? kSubUrlKey : kMainUrlKey);
    if (pattern.empty()) {
        return expandTemplate(address.sub ? kBuiltInSubUrl : kBuiltInMainUrl, address);
    }
    return expandTemplate(pattern, address);
}

std::string deviceServiceUrl(const std::string& ip, int port) {
    const std::string pattern = templateFor(ip, kDeviceServiceKey);
    // Only {ip} and {port} are meaningful here: the channel is 0 and the stream is main.
    const StreamAddress address{ip, port, 0, false};
    return expandTemplate(pattern.empty() ? kBuiltInDeviceService : pattern, address);
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (device_rules::KeptInStreamUrl(c)) {
            out += static_cast<char>(c);
        } else {
            // A byte that is not kept is written as '%' plus its high nibble then its low nibble
            // as uppercase hex; 0x2F gives "%2F".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string withCredentials(std::string_view url, std::string_view user,
                            std::string_view password) {
    const std::size_t scheme = url.find("://");
    // A URL without "://" is returned unchanged. An empty password still gives "user:@".
    if (user.empty() || scheme == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, scheme + 3));
    out += percentEncode(user);
    out += ':';
    out += percentEncode(password);
    out += '@';
    out += url.substr(scheme + 3);
    return out;
}

}  // namespace kwnet

/*
 * Checks a camera's IP address and credentials, returning a reason worded for a message, or
 * nothing when the value can be used. IpProblem parses the dotted text by hand, one part at a
 * time. CredentialsProblem checks the raw bytes, then the encoded length that StreamUrlBytes adds
 * up from KeptInStreamUrl. CredentialRecordProblem measures the text only after decoding it from
 * UTF-8.
 */
#include "common/device_rules.h"

#include <algorithm>

#include "common/text.h"

namespace device_rules {
namespace {

constexpr int kIpParts = 4;
constexpr int kMaxPartValue = 255;
constexpr int kFirstMulticast = 224;
constexpr int kLastMulticast = 239;

}  // namespace

std::optional<std::string> IpProblem(std::string_view ip) {
    const std::string text(ip);
    const std::string notDotted = "not a dotted IPv4 address: " + text;
    int parts[kIpParts] = {};
    std::size_t at = 0;
    // Each pass reads a dot (except before the first part) and then one to three digits. A fourth
    // digit is left for the next dot check, so "1234.0.0.1" fails there.
    for (int i = 0; i < kIpParts; ++i) {
        if (i > 0) {
            if (at >= ip.size() || ip[at] != '.') return notDotted;
            ++at;
        }
        const std::size_t start = at;
        int value = 0;
        while (at < ip.size() && ip[at] >= '0' && ip[at] <= '9' && at - start < 3) {
            value = value * 10 + (ip[at] - '0');
            ++at;
        }
        // A part with no digit, as in "1..2.3" or an empty string, is not a dotted address. So is
        // a value above 255, such as "256".
        if (at == start || value > kMaxPartValue) return notDotted;
        // Only a part of two or three digits that starts with 0 is refused. A lone "0" passes.
        if (at - start > 1 && ip[start] == '0') {
            return "a number with a leading zero in " + text +
                   ": write it without (127.0.0.10, not 127.0.0.010)";
        }
        parts[i] = value;
    }
    // Anything after the fourth part, such as a trailing space or a fifth ".5", is refused.
    if (at != ip.size()) return notDotted;
    const std::string notOne = "not the address of one device";
    if (parts[0] == 0) return notOne + " (0.x.x.x): " + text;
    if (parts[0] >= kFirstMulticast && parts[0] <= kLastMulticast)
        return notOne + " (multicast): " + text;
    if (std::all_of(parts, parts + kIpParts, [](int p) { return p == kMaxPartValue; }))
        return notOne + " (broadcast): " + text;
    return std::nullopt;
}

std::optional<std::string> CredentialsProblem(std::string_view user, std::string_view password) {
    for (const auto& [text, what] :
         {std::pair{user, "user name"}, std::pair{password, "password"}}) {
        // The view spans three bytes, so the NUL is searched for too; a plain C string literal
        // would end at it. The user name is checked before the password.
        if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
            return std::string("the ") + what + " holds a NUL byte or a line break";
    }
    if (user.find(':') != std::string_view::npos)
        return "the user name holds a colon, which ends it in a camera's log-in";
    // The 1 counts the colon between the two. Example: user "admin" (5) and a password of 41 "!"
    // (123 bytes) give 129, which is refused; 40 "!" give 126, which is accepted.
    if (StreamUrlBytes(user) + 1 + StreamUrlBytes(password) > kMaxStreamCredentialBytes) {
        return "the user name and password together are too long for the stream address (at "
               "most " +
               std::to_string(kMaxStreamCredentialBytes) +
               " bytes, each character other than a letter, a digit or - . _ ~ counting three)";
    }
    return std::nullopt;
}

std::optional<std::string> CredentialRecordProblem(std::string_view text, std::string_view what) {
    // The limit counts elements of the decoded wide string, not UTF-8 bytes. An empty text passes.
    const auto wide = Utf8ToWide(text);
    if (!wide) return "the " + std::string(what) + " is not valid UTF-8";
    if (wide->size() > kMaxCredentialChars) {
        return "the " + std::string(what) + " is longer than " +
               std::to_string(kMaxCredentialChars) + " characters";
    }
    return std::nullopt;
}

bool KeptInStreamUrl(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c >= 0x80;
}

std::size_t StreamUrlBytes(std::string_view text) {
    std::size_t bytes = 0;
    // Example: "p@ss" counts 1 + 3 + 1 + 1 = 6 bytes.
    for (unsigned char c : text) bytes += KeptInStreamUrl(c) ? 1 : 3;
    return bytes;
}

}  // namespace device_rules

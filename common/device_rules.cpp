#include "common/device_rules.h"

#include <algorithm>

#include "common/text.h"

namespace device_rules {
namespace {

constexpr int kIpParts = 4;
constexpr int kMaxPartValue = 255;
constexpr int kFirstMulticast = 224;
constexpr int kLastMulticast = 239;

// Characters that show no glyph of their own but change how the text around them reads.
bool isInvisibleControl(char32_t c) {
    return c == 0x061C                      // Arabic letter mark
           || (c >= 0x200B && c <= 0x200F)  // zero-width space, non-joiner, joiner; LRM, RLM
           || (c >= 0x202A && c <= 0x202E)  // embeddings and overrides
           || (c >= 0x2060 && c <= 0x2064)  // word joiner and invisible operators
           || (c >= 0x2066 && c <= 0x2069)  // isolates
           || c == 0xFEFF;                  // zero-width no-break space
}

// Unicode's default-ignorable code points: a renderer shows nothing for them (a soft hyphen,
// the Hangul fillers, variation selectors, the tag characters, ...).
bool isDefaultIgnorable(char32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
           c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Characters that take room but show nothing: spaces, and the Braille blank.
bool isBlank(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x2800;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> IpProblem(std::string_view ip) {
    const std::string text(ip);
    const std::string notDotted = "not a dotted IPv4 address: " + text;
    int parts[kIpParts] = {};
    std::size_t at = 0;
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
        if (at == start || value > kMaxPartValue) return notDotted;
        if (at - start > 1 && ip[start] == '0') {
            return "a number with a leading zero in " + text +
                   ": write it without (127.0.0.10, not 127.0.0.010)";
        }
        parts[i] = value;
    }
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
        if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
            return std::string("the ") + what + " holds a NUL byte or a line break";
    }
    if (user.find(':') != std::string_view::npos)
        return "the user name holds a colon, which ends it in a camera's log-in";
    if (StreamUrlBytes(user) + 1 + StreamUrlBytes(password) > kMaxStreamCredentialBytes) {
        return "the user name and password together are too long for the stream address (at "
               "most " +
               std::to_string(kMaxStreamCredentialBytes) +
               " bytes, each character other than a letter, a digit or - . _ ~ counting three)";
    }
    return std::nullopt;
}

std::optional<std::string> CredentialRecordProblem(std::string_view text, std::string_view what) {
    const auto wide = Utf8ToWide(text);
    if (!wide) return "the " + std::string(what) + " is not valid UTF-8";
    if (wide->size() > kMaxCredentialChars) {
        return "the " + std::string(what) + " is longer than " +
               std::to_string(kMaxCredentialChars) + " characters";
    }
    return std::nullopt;
}

std::optional<std::string> NameProblem(std::string_view name) {
    const auto wide = Utf8ToWide(name);
    if (!wide) return std::string("the name is not valid UTF-8");
    if (wide->size() > kMaxNameChars)
        return "the name is longer than " + std::to_string(kMaxNameChars) + " characters";
    bool blank = true;
    for (const wchar_t w : *wide) {
        const auto c = static_cast<char32_t>(w);
        if (isControl(c) || c == '/' || c == '\\') {
            return std::string(
                "the name holds a slash, a backslash or a control character; it also names the "
                "device's manual recordings");
        }
        if (isInvisibleControl(c)) {
            return std::string(
                "the name holds an invisible character that changes how text reads (a "
                "bidirectional or zero-width control)");
        }
        if (isDefaultIgnorable(c)) {
            return std::string("the name holds a character that shows nothing (leave it out)");
        }
        blank = blank && isBlank(c);
    }
    if (blank) return std::string("the name is empty or blank only: it shows no visible character");
    if (name == "." || name == "..") return std::string("the name cannot be . or ..");
    return std::nullopt;
}

std::string WithoutIgnorable(std::string_view name) {
    const auto wide = Utf8ToWide(name);
    if (!wide) return std::string(name);
    std::wstring kept;
    for (const wchar_t w : *wide) {
        const auto c = static_cast<char32_t>(w);
        if (!isDefaultIgnorable(c) || isInvisibleControl(c)) kept += w;
    }
    return WideToUtf8(kept);
}

bool KeptInStreamUrl(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c >= 0x80;
}

std::size_t StreamUrlBytes(std::string_view text) {
    std::size_t bytes = 0;
    for (unsigned char c : text) bytes += KeptInStreamUrl(c) ? 1 : 3;
    return bytes;
}

}  // namespace device_rules

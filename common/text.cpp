/*
 * Converts text between UTF-8, wide strings whose wchar_t each hold one code point value, and
 * UTF-16LE bytes, and rejects input that does not convert rather than altering it, except in
 * Utf8ToWideLenient. decodeUtf8 and encodeUtf8 handle one character each. The whole-string, buffer
 * and UTF-16LE conversions loop over them. The ANSI, OEM and file-API names forward to the UTF-8
 * routes. CutUtf8 shortens UTF-8 on a character boundary, and GetModuleDir turns the executable's
 * path into a wide folder name.
 */
#include "common/text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace {

// The highest Unicode scalar value; isScalar also excludes the surrogate range.
constexpr char32_t kMaxScalar = 0x10FFFF;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isScalar(char32_t c) { return c <= kMaxScalar && !isSurrogate(c); }

// Decodes one UTF-8 sequence at text[pos]. Returns its length, or 0 when it is not valid
// (truncated, overlong, a surrogate or above U+10FFFF).
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& out) {
    // Bytes below 0x80 are single-byte characters and need no continuation check.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    // The lead byte's pattern picks the length and its payload bits; min is the smallest value
    // that needs that length, so an overlong form such as C0 80, which decodes to 0, fails the
    // check below.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or 0xF8..0xFF cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Example: E2 82 AC gives c = 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C
        // = 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // Catches overlong forms, encoded surrogates such as ED A0 80 (0xD800) and four-byte values
    // above 0x10FFFF.
    if (c < min || !isScalar(c)) return 0;
    out = c;
    return len;
}

// Expects a scalar value and room for 4 bytes in out; it does not check either.
std::size_t encodeUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Goes through uint32_t so that a negative wchar_t becomes a value above 0x10FFFF, which isScalar
// rejects.
char32_t wideValue(wchar_t w) { return static_cast<char32_t>(static_cast<std::uint32_t>(w)); }

}  // namespace

std::optional<std::wstring> Utf8ToWide(std::string_view text) {
    std::wstring out;
    // Each input byte yields at most one wide character, so this is enough room.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        const std::size_t len = decodeUtf8(text, pos, c);
        // The first invalid sequence discards everything converted so far.
        if (len == 0) return std::nullopt;
        out.push_back(static_cast<wchar_t>(c));
        pos += len;
    }
    return out;
}

std::wstring Utf8ToWideLenient(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        const std::size_t len = decodeUtf8(text, pos, c);
        // Only one byte is replaced before decoding resumes at the next one. For example, E2 82 41
        // gives U+FFFD, U+FFFD, 'A', because 0x82 cannot start a sequence either.
        if (len == 0) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++pos;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        pos += len;
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    char enc[4];
    for (wchar_t w : text) {
        const char32_t c = wideValue(w);
        // The first non-scalar value discards the whole output.
        if (!isScalar(c)) return {};
        out.append(enc, encodeUtf8(c, enc));
    }
    return out;
}

ConvResult Utf8ToWideBuf(std::string_view text, wchar_t* buf, std::size_t cap) {
    // With no room even for the NUL nothing is written; empty text counts as ok, and any other
    // text as truncated without being validated.
    if (cap == 0) return text.empty() ? ConvResult::ok : ConvResult::truncated;
    const auto wide = Utf8ToWide(text);
    if (!wide) {
        buf[0] = L'\0';
        return ConvResult::invalid;
    }
    // Keeps one slot for the NUL. Each wide character is one unit, so any cut is on a character
    // boundary. For example, cap 4 with 6 characters copies 3.
    const std::size_t n = std::min(wide->size(), cap - 1);
    std::wmemcpy(buf, wide->data(), n);
    buf[n] = L'\0';
    return n == wide->size() ? ConvResult::ok : ConvResult::truncated;
}

ConvResult WideToUtf8Buf(std::wstring_view text, char* buf, std::size_t cap) {
    if (cap == 0) return text.empty() ? ConvResult::ok : ConvResult::truncated;
    // Validates the whole text first, so invalid leaves only the empty string and never a partly
    // converted prefix.
    for (wchar_t w : text) {
        if (!isScalar(wideValue(w))) {
            buf[0] = '\0';
            return ConvResult::invalid;
        }
    }
    std::size_t used = 0;
    char enc[4];
    for (wchar_t w : text) {
        const std::size_t len = encodeUtf8(wideValue(w), enc);
        // A character that does not fit whole is dropped with everything after it. For example,
        // cap 4 and "a€": 'a' uses 1, and the euro sign's 3 bytes would make 4 > 3, so the result
        // is truncated with "a".
        if (used + len > cap - 1) {
            buf[used] = '\0';
            return ConvResult::truncated;
        }
        std::memcpy(buf + used, enc, len);
        used += len;
    }
    buf[used] = '\0';
    return ConvResult::ok;
}

ConvResult AnsiToWideBuf(std::string_view text, wchar_t* buf, std::size_t cap) {
    // The system's ANSI code page is UTF-8 here, so this is the UTF-8 conversion.
    return Utf8ToWideBuf(text, buf, cap);
}

ConvResult WideToOemBuf(std::wstring_view text, char* buf, std::size_t cap) {
    // The OEM code page is UTF-8 here too.
    return WideToUtf8Buf(text, buf, cap);
}

std::optional<std::string> WideToFileApiCP(std::wstring_view text) {
    // Checked here so that failure is nullopt; WideToUtf8 alone would return an empty string,
    // indistinguishable from empty input.
    for (wchar_t w : text) {
        if (!isScalar(wideValue(w))) return std::nullopt;
    }
    return WideToUtf8(text);
}

std::optional<std::string> WideToUtf16le(std::wstring_view text) {
    std::string out;
    // Two bytes per unit; characters above U+FFFF take four.
    out.reserve(text.size() * 2);
    auto put = [&out](char32_t unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (wchar_t w : text) {
        const char32_t c = wideValue(w);
        if (!isScalar(c)) return std::nullopt;
        if (c < 0x10000) {
            put(c);
        } else {
            // Example: U+1F600 gives v = 0xF600, a high unit 0xD800 | 0x3D = 0xD83D and a low unit
            // 0xDC00 | 0x200 = 0xDE00.
            const char32_t v = c - 0x10000;
            put(0xD800 | (v >> 10));
            put(0xDC00 | (v & 0x3FF));
        }
    }
    return out;
}

std::optional<std::wstring> Utf16leToWide(std::string_view bytes) {
    // An odd count cannot be whole 16-bit units.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::wstring out;
    out.reserve(bytes.size() / 2);
    auto unitAt = [&bytes](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // i + 3 is the last byte of the following unit, which must exist to complete the pair.
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t lo = unitAt(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

std::string_view CutUtf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::wstring GetModuleDir() {
    char path[PATH_MAX];
    // readlink does not NUL-terminate, so its returned length bounds the view.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return L"./";
    std::string_view full(path, static_cast<std::size_t>(n));
    const auto slash = full.rfind('/');
    // Without a slash, npos + 1 wraps to 0 and the folder is empty.
    const std::string dir(full.substr(0, slash + 1));
    // A path that is not valid UTF-8 falls back to the current folder.
    if (auto wide = Utf8ToWide(dir)) return *wide;
    return L"./";
}

#include "common/device_name.h"

#include <unicode/uchar.h>

#include "common/device_rules.h"
#include "common/text.h"

namespace device_rules {
namespace {

constexpr char32_t kBrailleBlank = 0x2800;

// Shows no glyph of its own but changes how the text around it reads: the bidirectional controls
// reorder it, the joiners change its shaping, and the zero-width space and the word joiners
// change where it breaks.
bool changesTheTextAround(char32_t c) {
    const auto lineBreak = u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
    return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) ||
           u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) || lineBreak == U_LB_ZWSPACE ||
           lineBreak == U_LB_WORD_JOINER;
}

// Unicode's default-ignorable code points: a renderer shows nothing for them.
bool isDefaultIgnorable(char32_t c) {
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Takes room but shows nothing: white space, and the Braille blank.
bool isBlank(char32_t c) { return u_isUWhiteSpace(c) || c == kBrailleBlank; }

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string ShownName(std::string_view name) {
    const auto wide = Utf8ToWide(name);
    if (!wide) return std::string(name);
    std::wstring kept;
    for (const wchar_t w : *wide) {
        const auto c = static_cast<char32_t>(w);
        if (!isDefaultIgnorable(c) || changesTheTextAround(c)) kept += w;
    }
    std::size_t first = 0;
    std::size_t end = kept.size();
    while (first < end && isBlank(static_cast<char32_t>(kept[first]))) ++first;
    while (end > first && isBlank(static_cast<char32_t>(kept[end - 1]))) --end;
    return WideToUtf8(std::wstring_view(kept).substr(first, end - first));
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
        if (changesTheTextAround(c)) {
            return std::string(
                "the name holds an invisible character that changes how text reads (a "
                "bidirectional, joining or zero-width control)");
        }
        if (isDefaultIgnorable(c)) {
            return std::string("the name holds a character that shows nothing (leave it out)");
        }
        blank = blank && isBlank(c);
    }
    if (blank) return std::string("the name is empty or blank only: it shows no visible character");
    if (isBlank(static_cast<char32_t>(wide->front())) ||
        isBlank(static_cast<char32_t>(wide->back()))) {
        return std::string("the name begins or ends with a blank (leave it out)");
    }
    if (name == "." || name == "..") return std::string("the name cannot be . or ..");
    return std::nullopt;
}

}  // namespace device_rules

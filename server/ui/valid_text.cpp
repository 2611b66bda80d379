/*
 * Accepts a text only when std::all_of finds each character within 0x20 to 0x7E and outside
 * kRefused, so an empty text passes.
 */
#include "server/ui/valid_text.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr wchar_t kFirstPrintable = 0x20;
constexpr wchar_t kLastPrintable = 0x7E;
constexpr std::wstring_view kRefused = L"\"*/:<>?\\|";

}  // namespace

bool IsValidText(const std::wstring& text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) {
        return c >= kFirstPrintable && c <= kLastPrintable &&
               kRefused.find(c) == std::wstring_view::npos;
    });
}

// Text conversions shared by the programs of the suite.
//
// Wide text is std::wstring (UTF-32 in a 4-byte wchar_t on Linux). The ANSI and OEM code pages
// of the system are UTF-8 here, so the conversions that carry their names convert to and from
// UTF-8, but they validate: text that cannot be converted is reported, never replaced by '?'.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// None when the text is not valid UTF-8.
std::optional<std::wstring> Utf8ToWide(std::string_view text);

// Never fails: a byte that does not start a valid sequence becomes U+FFFD, as a reader of
// display texts wants.
std::wstring Utf8ToWideLenient(std::string_view text);

// Empty when the text holds a value that is not a Unicode scalar (a surrogate or above U+10FFFF).
std::string WideToUtf8(std::wstring_view text);

// Result of a conversion into a caller's buffer. The buffer is always NUL-terminated (when it has
// room for the NUL at all): truncated means the text was cut on a character boundary, invalid means
// nothing was converted and the buffer holds the empty string. Callers that pass credentials or
// paths treat anything but ok as a failure.
enum class ConvResult { ok, truncated, invalid };

ConvResult Utf8ToWideBuf(std::string_view text, wchar_t* buf, std::size_t cap);
ConvResult WideToUtf8Buf(std::wstring_view text, char* buf, std::size_t cap);
ConvResult AnsiToWideBuf(std::string_view text, wchar_t* buf, std::size_t cap);
ConvResult WideToOemBuf(std::wstring_view text, char* buf, std::size_t cap);

// Text in the code page that the file functions take (UTF-8); none on failure.
std::optional<std::string> WideToFileApiCP(std::wstring_view text);

// Formats whose fields are 2-byte wide characters are read and written as UTF-16LE explicitly.
// None when the text cannot be expressed (WideToUtf16le) or is not valid UTF-16LE (Utf16leToWide).
std::optional<std::string> WideToUtf16le(std::wstring_view text);
std::optional<std::wstring> Utf16leToWide(std::string_view bytes);

// Cuts UTF-8 text to at most max_bytes without splitting a character.
std::string_view CutUtf8(std::string_view text, std::size_t max_bytes);

// The folder of the running program with a trailing separator.
std::wstring GetModuleDir();

// The character check of the device dialogs: user names and IP texts that reach a device's log-in
// are printable ASCII without the characters that file names on the devices refuse.
#pragma once

#include <string>

// True when every character lies in 0x20 to 0x7E (the space included) and none is a double quote,
// asterisk, slash, colon, less-than, greater-than, question mark, backslash or vertical bar. The
// empty text is valid.
bool IsValidText(const std::wstring& text);

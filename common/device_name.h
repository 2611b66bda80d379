// A device's name as the client stores it and every list shows it. The characters that show
// nothing are told by ICU's Unicode properties (libicuuc), so this is a library of its own: the
// programs that never take a name (the device library, the stamp service) do not link ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace device_rules {

// The name as it shows: without the default-ignorable code points that show nothing and change
// nothing around them (a soft hyphen, a Hangul filler, a tag character, U+180E, U+034F, ...), and
// without the white space and Braille blanks at either end, so that "cam" with a tag character or
// a space after it is stored as "cam", and a name of them alone as empty. The controls that change
// how the text around them reads stay, for NameProblem to refuse. Invalid UTF-8 is given back
// unchanged.
std::string ShownName(std::string_view name);

// A device name: valid UTF-8 of at most kMaxNameChars characters that also names the device's
// manual clips and is shown in lists: no control characters, slash or backslash, not . or ..,
// at least one visible character (white space and the Braille blank show none) and none of them
// at either end, no bidirectional, joining or zero-width controls (they make one name look like
// another, or reorder the text around it) and no other default-ignorable code point (ShownName
// takes those out first).
std::optional<std::string> NameProblem(std::string_view name);

}  // namespace device_rules

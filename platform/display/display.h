// Stand-in for the desktop that a Windows program always has.
//
// A Windows program with a window can always draw on its session's desktop; a Linux machine that
// records around the clock often has no display at all, and Qt then aborts before the program's
// first line runs. The programs ask here, before they start Qt, whether a display is named and
// whether someone already chose Qt's platform, and whether a named X display answers (an SSH
// session whose X forwarding is gone leaves $DISPLAY set, and Qt aborts on it just the same). It
// leaves out Wayland displays that do not answer: where $WAYLAND_DISPLAY is set, Qt chooses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The platform Qt draws on without a display: nothing is shown, everything else works.
inline constexpr char kOffscreenPlatform[] = "offscreen";

// Whether $DISPLAY or $WAYLAND_DISPLAY names a display.
bool displayNamed();

// Whether Qt's platform is chosen already: $QT_QPA_PLATFORM, or a -platform argument.
bool platformForced(int argc, char** argv);

// Why the X display that Qt would draw on cannot be reached ("the display :77 cannot be reached:
// no X server answers there, or it refused the connection"); none when it answers or when Qt
// would not draw on X ($WAYLAND_DISPLAY set, or another platform chosen). It connects as Qt's
// xcb platform does ($DISPLAY, $XAUTHORITY) and hangs up again, before Qt is started. A display
// that does not answer within a few seconds (its X server stopped) cannot be reached either:
// Qt would hang on it. The connection is made in a child process; call it before any thread.
std::optional<std::string> unreachableDisplay(int argc, char** argv);

// Whether Qt's platform of that name shows nothing to anyone (offscreen, minimal).
bool isInvisiblePlatform(const std::string& name);

// The arguments for Qt with "-platform offscreen" added after the program's own; the caller keeps
// the strings alive while Qt runs.
std::vector<char*> argumentsWithOffscreen(int argc, char** argv);

}  // namespace platform

// Stand-in for the desktop that a Windows program always has.
//
// A Windows program with a window can always draw on its session's desktop; a Linux machine that
// records around the clock often has no display at all, and Qt then aborts before the program's
// first line runs. The programs ask here, before they start Qt, whether a display is named and
// whether someone already chose Qt's platform. It leaves out finding a display that is named but
// does not answer: Qt reports that itself.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The platform Qt draws on without a display: nothing is shown, everything else works.
inline constexpr char kOffscreenPlatform[] = "offscreen";

// Whether $DISPLAY or $WAYLAND_DISPLAY names a display.
bool displayNamed();

// Whether Qt's platform is chosen already: $QT_QPA_PLATFORM, or a -platform argument.
bool platformForced(int argc, char** argv);

// Whether Qt's platform of that name shows nothing to anyone (offscreen, minimal).
bool isInvisiblePlatform(const std::string& name);

// The arguments for Qt with "-platform offscreen" added after the program's own; the caller keeps
// the strings alive while Qt runs.
std::vector<char*> argumentsWithOffscreen(int argc, char** argv);

}  // namespace platform

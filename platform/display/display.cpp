#include "platform/display/display.h"

#include <cstdlib>
#include <cstring>

#ifdef VELMO_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace platform {
namespace {

constexpr char kPlatformArg[] = "-platform";
constexpr char kPlatformArgLong[] = "--platform";
constexpr char kXcbPlatform[] = "xcb";

bool nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The platform chosen for Qt: the last -platform argument (Qt takes the last), else
// $QT_QPA_PLATFORM; empty when none is. Only the plugin's name: "xcb:option" gives "xcb".
std::string chosenPlatform(int argc, char** argv) {
    std::string chosen;
    if (const char* env = std::getenv("QT_QPA_PLATFORM")) chosen = env;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], kPlatformArg) == 0 || std::strcmp(argv[i], kPlatformArgLong) == 0)
            chosen = argv[i + 1];
    }
    return chosen.substr(0, chosen.find_first_of(":;"));
}

#ifdef VELMO_HAVE_XCB
std::string xcbFailure(int error) {
    switch (error) {
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "that is not the name of a display";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "it has no such screen";
        case XCB_CONN_ERROR:
            return "no X server answers there, or it refused the connection";
        default:
            return "the connection failed (xcb error " + std::to_string(error) + ")";
    }
}
#endif

}  // namespace

bool displayNamed() { return nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY"); }

bool platformForced(int argc, char** argv) {
    if (nonEmptyEnv("QT_QPA_PLATFORM")) return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kPlatformArg) == 0 || std::strcmp(argv[i], kPlatformArgLong) == 0)
            return true;
    }
    return false;
}

std::optional<std::string> unreachableDisplay(int argc, char** argv) {
    const std::string chosen = chosenPlatform(argc, argv);
    if (chosen.empty()) {
        if (nonEmptyEnv("WAYLAND_DISPLAY") || !nonEmptyEnv("DISPLAY")) return std::nullopt;
    } else if (chosen != kXcbPlatform) {
        return std::nullopt;
    }
#ifdef VELMO_HAVE_XCB
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::string("Qt's xcb platform is chosen, but $DISPLAY is unset");
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == 0) return std::nullopt;
    return "the display " + std::string(display) + " cannot be reached: " + xcbFailure(error);
#else
    return std::nullopt;
#endif
}

bool isInvisiblePlatform(const std::string& name) {
    return name == kOffscreenPlatform || name == "minimal" || name == "minimalegl";
}

std::vector<char*> argumentsWithOffscreen(int argc, char** argv) {
    static char platformArg[] = "-platform";
    static char offscreen[] = "offscreen";
    std::vector<char*> args(argv, argv + argc);
    args.push_back(platformArg);
    args.push_back(offscreen);
    args.push_back(nullptr);
    return args;
}

}  // namespace platform

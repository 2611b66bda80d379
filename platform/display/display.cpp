#include "platform/display/display.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr char kPlatformArg[] = "-platform";
constexpr char kPlatformArgLong[] = "--platform";

bool nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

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

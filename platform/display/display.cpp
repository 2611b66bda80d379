#include "platform/display/display.h"

#include <cstdlib>
#include <cstring>

#ifdef VELMO_HAVE_XCB
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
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
// A display that answers does so within milliseconds, also through an SSH session's forwarding;
// one that says nothing for this long is taken for one that cannot be reached.
constexpr std::chrono::milliseconds kDisplayAnswerLimit{5000};

int directConnectError() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return error;
}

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

// xcb_connect's error (0: it answered), as Qt's own connection would meet it; none when the
// display gave no answer within the limit. A display whose X server is stopped accepts the
// connection and never answers the handshake, and xcb_connect has no time limit: the connection
// is tried in a child process, which is killed when the limit passes.
std::optional<int> connectError(std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return directConnectError();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return directConnectError();
    }
    if (child == 0) {
        ::close(fds[0]);
        const int error = directConnectError();
        (void)!::write(fds[1], &error, sizeof(error));
        ::_exit(0);
    }
    ::close(fds[1]);
    std::optional<int> error;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{fds[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            int value = 0;
            if (::read(fds[0], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
                error = value;
            } else {
                // The child died before it could say: as good as a connection that failed.
                error = XCB_CONN_ERROR;
            }
        }
        break;
    }
    ::close(fds[0]);
    if (!error) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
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
    const std::optional<int> error = connectError(kDisplayAnswerLimit);
    if (!error) {
        return "the display " + std::string(display) + " cannot be reached: it does not answer " +
               "(no reply within " + std::to_string(kDisplayAnswerLimit.count() / 1000) +
               " s: its X server may be stopped, or the link to it hangs)";
    }
    if (*error == 0) return std::nullopt;
    return "the display " + std::string(display) + " cannot be reached: " + xcbFailure(*error);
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

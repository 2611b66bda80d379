// An X server of the test program's own for the window tests that need a real one: Xvfb on a
// display it picks itself, and the wait for a window manager (openbox) to take charge of it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <xcb/xcb.h>

#include "tools/testsupport/child.h"
#include "tools/testsupport/wait.h"

namespace testsupport {

inline constexpr std::chrono::milliseconds kWindowManagerLimit{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kWindowManagerPause{20};

class XServer {
public:
    // Starts the Xvfb program given and waits until it is ready; DISPLAY names it and Qt is set
    // to its X11 platform. False when no server came up.
    bool start(const std::string& xvfb) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return false;
        // -displayfd: the server picks a free display and writes its number when it is ready.
        const bool started = process_.start({xvfb, "-displayfd", std::to_string(pipeFds[1]),
                                             "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                            pipeFds[1]);
        ::close(pipeFds[1]);
        std::string number;
        char c;
        while (started && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(pipeFds[0]);
        if (number.empty()) {
            process_.stop();
            return false;
        }
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return true;
    }
    void stop() { process_.stop(); }
    // The X server's pid, to stop it (SIGSTOP) as a display that hangs; -1 when none runs.
    pid_t pid() const { return process_.pid(); }
    const std::string& display() const { return display_; }

private:
    Child process_;
    std::string display_;
};

// True when the root window names the window manager's check window.
inline bool windowManagerAnnounced(xcb_connection_t* c, xcb_window_t root, xcb_atom_t check) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool announced = reply && xcb_get_property_value_length(reply) > 0;
    std::free(reply);
    return announced;
}

// True once a window manager has announced itself on the display's root window, within a
// generous limit.
inline bool waitForWindowManager(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* check =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
    const bool found =
        check && eventually([&] { return windowManagerAnnounced(c, root, check->atom); },
                            kWindowManagerLimit, kWindowManagerPause);
    std::free(check);
    xcb_disconnect(c);
    return found;
}

}  // namespace testsupport

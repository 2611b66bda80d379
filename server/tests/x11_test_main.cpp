// The main of the server's window tests that run on a real X server: an Xvfb server of the
// test's own (it picks a free display) with openbox managing its windows, the Qt application on
// the X11 platform. Both end with the test, also when it is killed.
#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

pid_t startChild(std::vector<std::string> argv, int keepFd = -1) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keepFd) ::close(fd);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// True once a window manager has announced itself on the root window, within a generous limit.
bool waitForWindowManager(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
    bool found = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (atom && !found && std::chrono::steady_clock::now() < end) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        found = reply && xcb_get_property_value_length(reply) > 0;
        std::free(reply);
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::free(atom);
    xcb_disconnect(c);
    return found;
}

void stopChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as CTest does at build time) needs no X server.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    // -displayfd: the server writes the number of the display it took once it is ready.
    const pid_t server =
        startChild({XVFB, "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                    "1280x1024x24", "-nolisten", "tcp"},
                   pipeFds[1]);
    ::close(pipeFds[1]);
    std::string number;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipeFds[0]);
    if (number.empty()) {
        stopChild(server);
        return 1;
    }
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const pid_t windowManager = startChild({OPENBOX, "--sm-disable"});
    int result = 1;
    if (!waitForWindowManager(display)) {
        std::fprintf(stderr, "openbox did not start on %s\n", display.c_str());
    } else {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    stopChild(windowManager);
    stopChild(server);
    return result;
}

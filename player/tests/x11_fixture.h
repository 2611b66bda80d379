// An Xvfb server of the test program's own, the Qt application on it under the X11 platform, and
// a connection of the test's own to look at windows and to move the pointer (XTest), bare or
// under openbox.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "player/tests/window_fixture.h"
#include "tools/testsupport/child.h"
#include "tools/testsupport/x11.h"

namespace lumbrel::test {

// The X server, the Qt application on it, and a connection of the test's own to look at windows.
class X11Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(server_.start(XVFB)) << "Xvfb gave no display";
        display_ = server_.display();
        static int argc = 1;
        static char name[] = "lumbrel_x11_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        connection_ = xcb_connect(display_.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection_), 0);
    }
    void TearDown() override {
        if (connection_) xcb_disconnect(connection_);
        app_.reset();
        server_.stop();
    }

    static xcb_connection_t* connection() { return connection_; }
    static const std::string& display() { return display_; }

private:
    testsupport::XServer server_;
    std::unique_ptr<QApplication> app_;
    static inline xcb_connection_t* connection_ = nullptr;
    static inline std::string display_;
};

inline xcb_window_t root() {
    return xcb_setup_roots_iterator(xcb_get_setup(X11Environment::connection())).data->root;
}

inline std::vector<xcb_window_t> childrenOf(xcb_window_t window) {
    xcb_connection_t* c = X11Environment::connection();
    std::vector<xcb_window_t> result;
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!reply) return result;
    const xcb_window_t* children = xcb_query_tree_children(reply);
    result.assign(children, children + xcb_query_tree_children_length(reply));
    std::free(reply);
    return result;
}

inline bool isViewable(xcb_window_t window) {
    xcb_connection_t* c = X11Environment::connection();
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

inline xcb_atom_t atom(const char* name) {
    xcb_connection_t* c = X11Environment::connection();
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

// The windows of a WINDOW-list property of the root (the window manager's client list).
inline std::vector<xcb_window_t> rootWindowList(const char* property) {
    xcb_connection_t* c = X11Environment::connection();
    std::vector<xcb_window_t> result;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root(), atom(property), XCB_ATOM_WINDOW, 0, 1024), nullptr);
    if (!reply) return result;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    result.assign(windows, windows + xcb_get_property_value_length(reply) / 4);
    std::free(reply);
    return result;
}

// The top-level windows a user could see: the window manager's clients when one runs, else the
// root's mapped children.
inline std::vector<xcb_window_t> visibleTopLevels(bool managed) {
    if (managed) return rootWindowList("_NET_CLIENT_LIST");
    std::vector<xcb_window_t> result;
    for (xcb_window_t w : childrenOf(root())) {
        if (isViewable(w)) result.push_back(w);
    }
    return result;
}

// The pointer, moved and pressed through the XTest extension as a user's mouse would.
inline void fakeInput(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0) {
    xcb_connection_t* c = X11Environment::connection();
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(c);
}
inline void movePointer(QPoint to) { fakeInput(XCB_MOTION_NOTIFY, 0, to.x(), to.y()); }
inline void pressButton() { fakeInput(XCB_BUTTON_PRESS, 1); }
inline void releaseButton() { fakeInput(XCB_BUTTON_RELEASE, 1); }

// openbox, for the tests that run under a window manager.
class WindowManager {
public:
    void start() {
        ASSERT_TRUE(process_.start({OPENBOX, "--sm-disable"}));
        ASSERT_TRUE(testsupport::waitForWindowManager(X11Environment::display()));
    }
    void stop() { process_.stop(); }

private:
    testsupport::Child process_;
};

// Set up only when tests run, not when they are listed: each test program that includes this
// registers it once.
[[maybe_unused]] inline ::testing::Environment* const kX11 =
    ::testing::AddGlobalTestEnvironment(new X11Environment);

}  // namespace lumbrel::test

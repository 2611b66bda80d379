// The main of the server's window tests that run on a real X server: an Xvfb server of the
// test's own (it picks a free display) with openbox managing its windows, the Qt application on
// the X11 platform. Both end with the test, also when it is killed.
#include <cstdio>

#include <gtest/gtest.h>

#include <QApplication>

#include "tools/testsupport/child.h"
#include "tools/testsupport/x11.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as CTest does at build time) needs no X server.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    testsupport::XServer server;
    if (!server.start(XVFB)) return 1;
    testsupport::Child windowManager;
    windowManager.start({OPENBOX, "--sm-disable"});
    if (!testsupport::waitForWindowManager(server.display())) {
        std::fprintf(stderr, "openbox did not start on %s\n", server.display().c_str());
        return 1;
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

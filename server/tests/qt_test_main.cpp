// The main of the server's window tests. The windows live on the test's main thread, which is the
// GUI thread; the application object must go before Qt's own globals (the test input devices) do,
// so it lives in main rather than in a static.
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Window tests never need a display, also when CTest lists them at build time.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

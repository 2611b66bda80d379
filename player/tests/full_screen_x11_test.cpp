// Full screen under the X11 platform on an Xvfb server of the test's own, bare and under a window
// manager: libvlc must keep drawing into the player's video window, and no window of its own may
// appear beside the player.
#include <QApplication>
#include <QScreen>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "player/tests/window_fixture.h"
#include "player/tests/x11_fixture.h"
#include "player/ui/wnd_ui.h"

namespace {

using namespace lumbrel::test;

class FullScreenTest : public lumbrel::test::PlayerWindowTest {
protected:
    void TearDown() override {
        PlayerWindowTest::TearDown();
        windowManager_.stop();
    }

    void startWindowManager() { windowManager_.start(); }

    // Plays a clip, switches full screen on and off twice, and looks where the video goes.
    void playThroughFullScreenSwitches(bool managed) {
        lumbrel::test::makeClip(suite_.path() / "clips/long.avi", 120);
        open({"--no-xlib", "--aout=dummy", "--quiet"});
        ASSERT_TRUE(eventually([&] { return window_->isVisible() && isViewable(mainWindow()); }));
        openFile(suite_.path() / "clips/long.avi");
        window_->ActivateNode(node("nodeLocalPlaylist")->child(0));
        auto* media = control<CWndUI>("wndMedia");
        ASSERT_NE(media, nullptr);
        const xcb_window_t video = media->NativeWindow();
        ASSERT_NE(video, 0u);
        EXPECT_EQ(window_->Player().VideoWindow(), video);
        // libvlc draws into a window of its own inside the one it was given.
        ASSERT_TRUE(eventually([&] { return !childrenOf(video).empty(); }));

        const QRect screen = window_->screen()->geometry();
        for (int round = 0; round < 2; ++round) {
            click("btnScreenFull");
            ASSERT_TRUE(eventually([&] { return window_->geometry() == screen; })) << round;
            EXPECT_TRUE(eventually([&] { return media->width() > 900; })) << round;
            click("btnScreenNormal");
            ASSERT_TRUE(eventually([&] { return window_->geometry() != screen; })) << round;
        }

        EXPECT_EQ(media->ExistingNativeWindow(), video);
        EXPECT_EQ(window_->Player().VideoWindow(), video);
        EXPECT_TRUE(window_->Player().HasPlayer());
        EXPECT_TRUE(eventually([&] { return !childrenOf(video).empty(); }));
        // Time for a window of libvlc's own to show, had it lost the player's.
        QTest::qWait(1000);
        EXPECT_EQ(visibleTopLevels(managed), std::vector<xcb_window_t>{mainWindow()});
    }

    xcb_window_t mainWindow() const { return static_cast<xcb_window_t>(window_->winId()); }

    WindowManager windowManager_;
};

TEST_F(FullScreenTest, video_stays_in_the_player_through_switches_without_a_window_manager) {
    playThroughFullScreenSwitches(false);
}

TEST_F(FullScreenTest, video_stays_in_the_player_through_switches_under_a_window_manager) {
    startWindowManager();
    playThroughFullScreenSwitches(true);
}

}  // namespace

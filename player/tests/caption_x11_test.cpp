// The caption under the X11 platform on an Xvfb server of the test's own, driven by a pointer
// moved and pressed through XTest as a user's mouse is: a drag moves the window by the pointer's
// travel, bare and under a window manager; a click leaves it alone; a double click maximizes and
// restores it.
#include <QApplication>
#include <QCursor>
#include <QPoint>
#include <QStyleHints>
#include <QWidget>

#include <gtest/gtest.h>

#include "player/tests/window_fixture.h"
#include "player/tests/x11_fixture.h"

namespace {

using namespace lumbrel::test;

// Qt takes two presses for a double click when the second comes within this time of the first, by
// the X server's clock. Each press and release here waits until the window has seen it, which a
// busy machine stretches far beyond a hand's 400 ms: so wide, only the clicks' order counts.
constexpr int kDoubleClickIntervalMs = 10 * 60 * 1000;

class CaptionTest : public PlayerWindowTest {
protected:
    void TearDown() override {
        PlayerWindowTest::TearDown();
        windowManager_.stop();
    }

    void openShown(bool managed) {
        open({"--no-xlib", "--aout=dummy", "--quiet"});
        ASSERT_TRUE(eventually([&] {
            return window_->isVisible() && isViewable(static_cast<xcb_window_t>(window_->winId()));
        }));
        // Placed, framed and given the focus by the window manager: the window stands where Qt
        // says it does.
        if (managed) ASSERT_TRUE(eventually([&] { return window_->isActiveWindow(); }));
    }

    // A point of the caption that holds no button: just left of the minimize button.
    QPoint captionPoint() {
        QWidget* minimize = control("minbtn");
        return minimize->mapToGlobal(QPoint(-20, minimize->height() / 2));
    }

    // The button pressed or released, and the window has seen it: the X server may hand a
    // release and a later move in either order, which a hand's pace never shows.
    void press() {
        pressButton();
        ASSERT_TRUE(eventually([] { return QApplication::mouseButtons() == Qt::LeftButton; }));
    }
    void release() {
        releaseButton();
        ASSERT_TRUE(eventually([] { return QApplication::mouseButtons() == Qt::NoButton; }));
    }

    void drag(QPoint from, QPoint by) {
        movePointer(from);
        ASSERT_TRUE(eventually([&] { return QCursor::pos() == from; }));
        press();
        // In steps, as a hand moves: the window follows each of them.
        constexpr int kSteps = 8;
        for (int i = 1; i <= kSteps; ++i) {
            const QPoint at = from + by * i / kSteps;
            movePointer(at);
            ASSERT_TRUE(eventually([&] { return QCursor::pos() == at; }));
            QApplication::processEvents();
        }
        release();
    }

    void expectDragMovesByTravel(bool managed) {
        openShown(managed);
        // The caption is drawn into the window's own X11 window, not into one of its own beside
        // the video window.
        EXPECT_EQ(control("ctnCaption")->internalWinId(), 0u);
        const QPoint before = window_->geometry().topLeft();
        const QPoint by(90, 60);
        drag(captionPoint(), by);
        EXPECT_TRUE(eventually([&] { return window_->geometry().topLeft() == before + by; }))
            << "from (" << before.x() << "," << before.y() << ") to (" << window_->geometry().x()
            << "," << window_->geometry().y() << ")";
    }

    WindowManager windowManager_;
};

TEST_F(CaptionTest, a_drag_moves_the_window_by_the_pointers_travel_without_a_window_manager) {
    expectDragMovesByTravel(false);
}

TEST_F(CaptionTest, a_drag_moves_the_window_by_the_pointers_travel_under_a_window_manager) {
    windowManager_.start();
    expectDragMovesByTravel(true);
}

TEST_F(CaptionTest, a_click_leaves_the_window_where_it_stands) {
    windowManager_.start();
    openShown(true);
    const QPoint before = window_->geometry().topLeft();
    const QPoint at = captionPoint();
    movePointer(at);
    ASSERT_TRUE(eventually([&] { return QCursor::pos() == at; }));
    press();
    release();
    // The pointer moves on with no button held: the window does not follow it.
    const QPoint away = at + QPoint(120, 80);
    movePointer(away);
    ASSERT_TRUE(eventually([&] { return QCursor::pos() == away; }));
    QApplication::processEvents();
    EXPECT_EQ(window_->geometry().topLeft(), before);
    EXPECT_FALSE(window_->isMaximized());
}

TEST_F(CaptionTest, a_double_click_maximizes_and_another_restores) {
    QStyleHints* hints = QGuiApplication::styleHints();
    const int interval = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(kDoubleClickIntervalMs);
    const struct Restore {
        QStyleHints* hints;
        int interval;
        ~Restore() { hints->setMouseDoubleClickInterval(interval); }
    } restore{hints, interval};
    windowManager_.start();
    openShown(true);
    const QRect normal = window_->geometry();
    const auto doubleClick = [&] {
        const QPoint at = captionPoint();
        movePointer(at);
        ASSERT_TRUE(eventually([&] { return QCursor::pos() == at; }));
        for (int i = 0; i < 2; ++i) {
            press();
            release();
        }
    };
    doubleClick();
    ASSERT_TRUE(eventually([&] { return window_->isMaximized(); }));
    EXPECT_TRUE(eventually([&] { return window_->width() > normal.width(); }));
    doubleClick();
    ASSERT_TRUE(eventually([&] { return !window_->isMaximized(); }));
    EXPECT_TRUE(eventually([&] { return window_->geometry() == normal; }));
}

}  // namespace

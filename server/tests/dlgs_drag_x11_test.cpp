// The server's windows under a window manager, driven by a pointer moved and pressed through
// XTest as a user's mouse is, on an X server of the test's own (x11_test_main.cpp): a drag of the
// title strip takes the main window and a dialog where the pointer goes, the first drag after the
// window opened as every later one, and a combo's list opens under its combo.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "server/tests/dlgs_fixture.h"
#include "server/tests/dlgs_openers.h"
#include "server/tests/list_fleet.h"
#include "server/ui/config_dlg.h"
#include "server/ui/log_search_dlg.h"
#include "server/ui/main_window.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using testsupport::eventuallyPumping;

// How far a list may stand from its combo: a frame's pixel or two.
constexpr int kPopupSlack = 3;

xcb_connection_t* connection() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t root() {
    return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
}

// Where the X server has a window's client area now, whatever Qt has recorded.
QPoint onScreen(const QWidget* w) {
    xcb_connection_t* c = connection();
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(w->winId()), root(), 0, 0),
        nullptr);
    if (!reply) return {-1, -1};
    const QPoint origin(reply->dst_x, reply->dst_y);
    std::free(reply);
    return origin;
}

std::string text(QPoint p) { return "(" + std::to_string(p.x()) + "," + std::to_string(p.y()) + ")"; }

void fakeInput(std::uint8_t type, std::uint8_t detail, QPoint at = {}) {
    xcb_connection_t* c = connection();
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(at.x()),
                        static_cast<std::int16_t>(at.y()), 0);
    xcb_flush(c);
}

// The pointer there, and the application has seen it.
void movePointer(QPoint to) {
    fakeInput(XCB_MOTION_NOTIFY, 0, to);
    ASSERT_TRUE(eventuallyPumping([&] { return QCursor::pos() == to; }));
}

void press() {
    fakeInput(XCB_BUTTON_PRESS, 1);
    ASSERT_TRUE(eventuallyPumping([] { return QApplication::mouseButtons() == Qt::LeftButton; }));
}

void release() {
    fakeInput(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(eventuallyPumping([] { return QApplication::mouseButtons() == Qt::NoButton; }));
}

// A press at `from`, a move by `by` in steps with the button held, as a hand moves, and the
// release.
void drag(QPoint from, QPoint by) {
    movePointer(from);
    press();
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
        movePointer(from + by * i / kSteps);
        QApplication::processEvents();
    }
    release();
}

// Shown, mapped by the window manager and active: what a user finds when the window opens.
void showAndWait(QWidget& w) {
    w.show();
    ASSERT_TRUE(eventuallyPumping([&] {
        return w.isVisible() && w.windowHandle() && w.windowHandle()->isExposed() &&
               w.isActiveWindow();
    }));
}

// Drags the window by its title strip, a point left of the strip's buttons, and expects it where
// the pointer took it, the pointer still over the same point of the window.
void expectDragFollowsPointer(QWidget& w, QPoint by) {
    const QPoint before = onScreen(&w);
    const QPoint grip(w.width() / 3, CServerDialog::kDialogStripHeight / 2);
    drag(before + grip, by);
    EXPECT_TRUE(eventuallyPumping([&] { return onScreen(&w) == before + by; }))
        << "from " << text(before) << " by " << text(by) << " to " << text(onScreen(&w));
    // Qt knows the place too: what it places by (pop-ups, boxes) stands where the window does.
    EXPECT_TRUE(eventuallyPumping([&] { return w.mapToGlobal(QPoint(0, 0)) == onScreen(&w); }))
        << "Qt has " << text(w.mapToGlobal(QPoint(0, 0))) << ", the X server "
        << text(onScreen(&w));
}

class DragTest : public dlgstest::DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        useMainWindowState();
        MainWindowServices services;
        services.startListen = [] {};
        main = std::make_unique<CTesslyDlg>(fleet, services);
        main->OnInitDialog();
    }
    void TearDown() override {
        main.reset();
        DialogTest::TearDown();
    }

    dlgstest::ListFleet fleet;
    std::unique_ptr<CTesslyDlg> main;
};

TEST_F(DragTest, the_main_window_follows_the_pointer_from_its_first_drag_on) {
    showAndWait(*main);
    // Opened wherever the window manager put it; dragged out and back.
    expectDragFollowsPointer(*main, QPoint(120, 120));
    expectDragFollowsPointer(*main, QPoint(-90, -60));
    expectDragFollowsPointer(*main, QPoint(37, -21));
}

TEST_F(DragTest, a_dialog_follows_the_pointer_from_its_first_drag_on) {
    showAndWait(*main);
    for (const dlgstest::DialogCase& c : dlgstest::kDialogs) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CServerDialog> dlg = c.open(main.get());
        showAndWait(*dlg);
        expectDragFollowsPointer(*dlg, QPoint(80, 70));
        expectDragFollowsPointer(*dlg, QPoint(-110, -40));
    }
}

// Opens each combo of the dialog with a click and expects its list under it, on the X server.
void expectListsUnderTheirCombos(QWidget& dlg) {
    for (QComboBox* combo : dlg.findChildren<QComboBox*>()) {
        if (!combo->isVisible() || !combo->isEnabled() || combo->count() == 0) continue;
        SCOPED_TRACE(combo->objectName().toStdString());
        const QPoint comboOnScreen = onScreen(&dlg) + combo->mapTo(&dlg, QPoint(0, 0));
        movePointer(comboOnScreen + QPoint(combo->width() / 2, combo->height() / 2));
        press();
        release();
        QWidget* list = combo->view()->window();
        ASSERT_TRUE(eventuallyPumping([&] {
            return list->isVisible() && list->windowHandle() && list->windowHandle()->isExposed();
        }));
        // At the combo: from its left edge, and over it or beside it from top to bottom (the
        // style may put the current item over the combo).
        const QRect listRect(onScreen(list), list->size());
        const QRect comboRect(comboOnScreen, combo->size());
        EXPECT_LE(std::abs(listRect.x() - comboRect.x()), kPopupSlack)
            << "list at " << text(listRect.topLeft()) << ", combo at " << text(comboOnScreen);
        EXPECT_TRUE(listRect.adjusted(0, -kPopupSlack, 0, kPopupSlack).intersects(comboRect))
            << "list at " << text(listRect.topLeft()) << ", combo at " << text(comboOnScreen);
        combo->hidePopup();
        ASSERT_TRUE(eventuallyPumping([&] { return !list->isVisible(); }));
    }
}

TEST_F(DragTest, combo_lists_open_under_their_combos_after_the_window_opened_and_after_a_drag) {
    showAndWait(*main);
    expectListsUnderTheirCombos(*main);
    for (const auto open : {dlgstest::logSearchDialog, dlgstest::settingsDialog}) {
        const std::unique_ptr<CServerDialog> dlg = open(main.get());
        showAndWait(*dlg);
        expectListsUnderTheirCombos(*dlg);
        expectDragFollowsPointer(*dlg, QPoint(60, 50));
        expectListsUnderTheirCombos(*dlg);
    }
}

}  // namespace

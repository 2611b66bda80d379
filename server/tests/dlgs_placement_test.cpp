// Every dialog and message box of the server opens centred over its owner, wherever the owner
// stands and every time it opens. Built twice: under Qt's offscreen platform, and on an X server
// with a window manager (x11_test_main.cpp), where the owner's place is the manager's business
// and Qt learns it late.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef VELMO_X11_TEST
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

#include "platform/prompt/prompt.h"
#include "platform/qt_translations/qt_translations.h"
#include "server/tests/dlgs_fixture.h"
#include "server/tests/dlgs_openers.h"
#include "server/ui/qt_prompt.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using testsupport::eventuallyPumping;

// The main window's size, and room for the widest dialog (the plan and log search dialogs).
constexpr QSize kOwnerSize(626, 564);
constexpr QSize kWidestDialog(720, 560);
// How far a window's centre may stand from its owner's: rounding of odd sizes, and a window
// manager's frame of a pixel or two around a message box.
constexpr int kCentreSlack = 4;

// A window's client area on the screen as the window system has it now (a message box's title
// bar, drawn by the window manager, is left out). On X11 the server is asked: Qt's own record of
// a window's place can lag behind the window manager.
QRect onScreen(const QWidget* w) {
#ifdef VELMO_X11_TEST
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (xcb_connection_t* c = x11 ? x11->connection() : nullptr) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(w->winId()), root, 0, 0),
            nullptr);
        if (!reply) return {};
        const QRect client(reply->dst_x, reply->dst_y, w->width(), w->height());
        std::free(reply);
        return client;
    }
#endif
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// The owner's centre, or, where a window centred there would lie over the owner's title strip,
// the place just below the strip.
QPoint centreOver(const QWidget* window, const QWidget* owner) {
    const QRect ownerRect = onScreen(owner);
    QRect placed(QPoint(0, 0), onScreen(window).size());
    placed.moveCenter(ownerRect.center());
    if (const auto* framed = qobject_cast<const CServerDialog*>(owner)) {
        placed.moveTop(std::max(placed.top(), ownerRect.top() + framed->StripHeight()));
    }
    return placed.center();
}

bool centredOver(const QWidget* window, const QWidget* owner) {
    const QPoint offset = onScreen(window).center() - centreOver(window, owner);
    return window->isVisible() && std::abs(offset.x()) <= kCentreSlack &&
           std::abs(offset.y()) <= kCentreSlack;
}

std::string describe(const QWidget* window, const QWidget* owner) {
    const auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
               std::to_string(r.width()) + "x" + std::to_string(r.height());
    };
    return "window at " + text(onScreen(window)) + " (Qt: " + text(window->geometry()) +
           (window->isVisible() ? ", shown" : ", hidden") + "), owner at " + text(onScreen(owner));
}

class PlacementTest : public dlgstest::DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        owner = std::make_unique<CServerDialog>(nullptr, CServerDialog::kMainStripHeight);
        owner->setFixedSize(kOwnerSize);
        owner->show();
        ASSERT_TRUE(eventuallyPumping([&] { return owner->isVisible(); }));
    }
    void TearDown() override {
        owner.reset();
        platform::useQtTranslations(L"English");
        DialogTest::TearDown();
    }

    // Two places of the owner away from the screen's corner, where the widest dialog centred
    // over it still fits the screen (the offscreen platform's screen is 800 pixels wide).
    std::vector<QPoint> ownerPlaces() const {
        const QRect screen = owner->screen()->availableGeometry();
        const QSize half = kWidestDialog.expandedTo(kOwnerSize) / 2;
        const QRect centres = screen.adjusted(half.width(), half.height(), -half.width(),
                                              -half.height());
        std::vector<QPoint> places;
        for (int percent : {85, 35}) {
            const QPoint centre(centres.left() + centres.width() * percent / 100,
                                centres.top() + centres.height() * percent / 100);
            places.push_back(centre - QPoint(kOwnerSize.width() / 2, kOwnerSize.height() / 2));
        }
        return places;
    }

    // Puts the owner there and waits until the window system has it there.
    void placeOwner(QPoint place) {
        owner->move(place);
        ASSERT_TRUE(eventuallyPumping([&] { return onScreen(owner.get()).topLeft() == place; }))
            << "owner at " << onScreen(owner.get()).x() << "," << onScreen(owner.get()).y();
    }

    // Shows a box through the server's prompt and reports whether it stood centred over `over`
    // (the owner when not given); the box is closed either way. Fills `buttons` with its buttons'
    // texts.
    bool boxCentred(QStringList* buttons = nullptr, const QWidget* over = nullptr) {
        if (!over) over = owner.get();
        QtPrompt prompt;
        bool centred = false;
        QTimer watch;
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kDefaultLimit;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            centred = centredOver(box, over);
            if (!centred && std::chrono::steady_clock::now() < deadline) return;
            if (!centred) ADD_FAILURE() << describe(box, over);
            if (buttons) {
                for (QAbstractButton* b : box->buttons()) buttons->push_back(b->text());
            }
            watch.stop();
            box->reject();
        });
        watch.start(5);
        prompt.show(L"Please first close the record!", L"Tessly", platform::PromptButtons::okCancel,
                     platform::PromptAnswer::ok);
        return centred;
    }

    std::unique_ptr<CServerDialog> owner;
};

TEST_F(PlacementTest, every_dialog_opens_centred_over_its_owner_every_time) {
    for (const QPoint place : ownerPlaces()) {
        placeOwner(place);
        for (const dlgstest::DialogCase& c : dlgstest::kDialogs) {
            SCOPED_TRACE(c.name);
            // Twice at each place: a second opening is placed as the first.
            for (int round = 0; round < 2; ++round) {
                const std::unique_ptr<CServerDialog> dlg = c.open(owner.get());
                dlg->show();
                // Centred, and the owner's title strip, with its close button, stays in sight.
                EXPECT_TRUE(eventuallyPumping([&] {
                    return centredOver(dlg.get(), owner.get()) &&
                           onScreen(dlg.get()).top() >=
                               onScreen(owner.get()).top() + CServerDialog::kMainStripHeight;
                })) << describe(dlg.get(), owner.get())
                    << " round " << round;
            }
        }
    }
}

TEST_F(PlacementTest, a_message_box_opens_centred_over_the_window_it_is_shown_for) {
    for (const QPoint place : ownerPlaces()) {
        placeOwner(place);
        owner->activateWindow();
        EXPECT_TRUE(boxCentred()) << place.x() << "," << place.y();
    }
}

TEST_F(PlacementTest, a_message_box_over_a_dialog_opens_centred_over_the_dialog) {
    placeOwner(ownerPlaces()[0]);
    const std::unique_ptr<CServerDialog> dlg = dlgstest::settingsDialog(owner.get());
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->show();
    ASSERT_TRUE(eventuallyPumping([&] { return centredOver(dlg.get(), owner.get()); }));
    // The box belongs to the dialog the operator works in: the modal one.
    EXPECT_TRUE(boxCentred(nullptr, dlg.get()));
}

TEST_F(PlacementTest, a_box_in_the_russian_pack_takes_qt_words_in_russian) {
    ASSERT_TRUE(platform::useQtTranslations(L"Russian"));
    QStringList buttons;
    boxCentred(&buttons);
    ASSERT_EQ(buttons.size(), 2);
    // Qt's Russian catalogue writes OK as "OK"; Cancel is "Отмена".
    EXPECT_TRUE(buttons.contains(QString::fromUtf8("Отмена"))) << buttons.join(u'|').toStdString();
    for (QString text : buttons) EXPECT_NE(text.remove(u'&'), "Cancel");
    // Back to English, Qt's own words come back.
    platform::useQtTranslations(L"English");
    buttons.clear();
    boxCentred(&buttons);
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons.contains("Cancel") || buttons.contains("&Cancel"))
        << buttons.join(u'|').toStdString();
}

TEST_F(PlacementTest, qt_words_follow_each_pack) {
    struct Case {
        const wchar_t* language;
        const char* cancel;
    };
    for (const Case& c : {Case{L"Chinese", "取消"}, Case{L"Russian", "Отмена"},
                          Case{L"Portuguese", "Cancelar"}, Case{L"English", "Cancel"}}) {
        platform::useQtTranslations(c.language);
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").remove(u'&'),
                  QString::fromUtf8(c.cancel))
            << WideToUtf8(c.language);
    }
}

}  // namespace

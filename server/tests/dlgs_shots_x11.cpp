// Pictures of the server's windows for the eye, on the X server under openbox: the main window
// alone and with each dialog and a message box over it, in every language pack, with the longest
// texts. Taken only when VELMO_SHOT_DIR names a folder for them.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>

#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/core/device_search.h"
#include "server/tests/dlgs_fixture.h"
#include "server/tests/dlgs_openers.h"
#include "server/tests/list_fleet.h"
#include "server/text_numbers.h"
#include "server/ui/main_window.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/record_plan_dlg.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using testsupport::eventuallyPumping;

// The packs pictured, each in turn; each name is also the text chosen in the main window's
// language list, so it must match that list's item exactly.
const wchar_t* const kLanguages[] = {L"English", L"Chinese", L"Russian", L"Portuguese"};

// Every picture goes into `dir`, which the test sets from the environment before the first save.
class ShotTest : public dlgstest::DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        useMainWindowState();
    }

    // Grabs from the whole screen (window 0), not from the widget, so a dialog or message box
    // standing over it and the window manager's frame around it are caught too. Pending events are
    // handled first so the latest changes are drawn. The area reaches 60 px beyond each side: a
    // widget at 300,150 of 100x50 gives 240,90 of 220x170. A failed save fails the test, but the
    // pictures after it are still taken.
    void save(const QWidget* around, const std::string& name) {
        QCoreApplication::processEvents();
        const QRect area =
            QRect(around->mapToGlobal(QPoint(0, 0)), around->size()).adjusted(-60, -60, 60, 60);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
            0, area.x(), area.y(), area.width(), area.height());
        EXPECT_TRUE(shot.save(QString::fromStdString((dir / (name + ".png")).string())));
    }

    // Shown by Qt is not yet drawn by the X server: a picture waits for the exposure.
    static bool eventuallyExposed(const QWidget& w) {
        // The handle is null until the widget has a native window, so it is tested before it is
        // asked about exposure.
        return eventuallyPumping([&] { return w.windowHandle() && w.windowHandle()->isExposed(); });
    }

    // An unexposed window fails the test and takes no picture; the assertion returns only from
    // this helper.
    void saveExposed(const QWidget& w, const std::string& name) {
        ASSERT_TRUE(eventuallyExposed(w));
        save(&w, name);
    }

    std::filesystem::path dir;
};

TEST_F(ShotTest, windows_of_every_pack_for_the_eye) {
    // Without the variable there is nowhere to put pictures, so the test is skipped rather than
    // failed.
    const char* folder = std::getenv("VELMO_SHOT_DIR");
    if (!folder) GTEST_SKIP() << "VELMO_SHOT_DIR names no folder for the pictures";
    dir = folder;
    // Creates any missing parent folders and leaves an existing folder as it is.
    std::filesystem::create_directories(dir);
    // Three rows in the main window's device list, so that row 1 can be selected below.
    dlgstest::ListFleet fleet({{7, L"192.168.1.10", 8000, 0, 3},
                               {7, L"192.168.1.10", 8000, 1, 4},
                               {9, L"192.168.1.11", 8000, 0, 2}});
    for (const wchar_t* language : kLanguages) {
        const std::string lang = WideToUtf8(language);
        // The listening service is replaced by a callback that does nothing.
        MainWindowServices services;
        services.startListen = [] {};
        CTesslyDlg main(fleet, services);
        main.OnInitDialog();
        main.findChild<QComboBox*>(QStringLiteral("idc_%1").arg(IDC_LANGUAGE))
            ->setCurrentText(QString::fromWCharArray(language));
        // A move only asks for a place, which the window manager may apply late, so the test waits
        // until the window really stands at 300,150.
        main.move(300, 150);
        main.show();
        ASSERT_TRUE(
            eventuallyPumping([&] { return main.mapToGlobal(QPoint(0, 0)) == QPoint(300, 150); }));
        main.findChild<QTableWidget*>(QStringLiteral("idc_%1").arg(IDC_DEVICE_LIST))->selectRow(1);
        saveExposed(main, lang + "-main");

        // The plan dialog with a search's answer in its list.
        const auto planWithFound = [&] {
            auto d = dlgstest::planDialog(&main);
            std::vector<SearchRow> rows = {{L"192.168.1.20", 8000, L"Entrance camera", 1},
                                           {L"192.168.1.21", 8000, L"192.168.1.21", 1}};
            // Posted, not sent: the dialog gets the search's answer only once events are pumped
            // after it is shown, as it would from a real search.
            QCoreApplication::postEvent(d.get(), new SearchDoneQEvent(rows, false));
            return d;
        };
        const std::vector<std::pair<std::string, std::function<std::unique_ptr<CServerDialog>()>>>
            dialogs = {{"config", [&] { return dlgstest::settingsDialog(&main); }},
                       {"plan", planWithFound},
                       {"modify", [&] { return dlgstest::modifyDialog(&main); }},
                       {"logsearch", [&] { return dlgstest::logSearchDialog(&main); }},
                       {"about", [&] { return dlgstest::aboutBox(&main); }}};
        for (const auto& [name, build] : dialogs) {
            // Each dialog is destroyed at the end of its round, so every picture shows only one
            // dialog over the main window.
            const std::unique_ptr<CServerDialog> dlg = build();
            dlg->show();
            ASSERT_TRUE(eventuallyExposed(*dlg));
            if (auto* list = dlg->findChild<QTableWidget*>()) {
                // Only the plan's list is expected to fill, from the posted answer; a list still
                // empty after two seconds is left unselected and the picture is taken anyway.
                eventuallyPumping([&] { return list->rowCount() > 0; }, std::chrono::seconds(2));
                if (list->rowCount() > 0) list->selectRow(0);
            }
            // Taken around the main window, so the picture shows the dialog where it stands over
            // its owner.
            save(&main, lang + "-" + name);
        }

        QtPrompt prompt;
        QTimer watch;
        // `prompt.show` stays in the box's modal loop, so the picture is taken from this timer. It
        // is stopped before saving because `save` handles events and could deliver another
        // timeout. Rejecting the box lets `show` return.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            watch.stop();
            save(&main, lang + "-box");
            box->reject();
        });
        watch.start(200);
        prompt.show(CLanguage::GetInstance()->GetString(kTextDeviceNameRefused), L"Tessly",
                    platform::PromptButtons::okCancel, platform::PromptAnswer::ok);
        // Closed before the next pack builds its own main window at the same place.
        main.close();
    }
}

}  // namespace

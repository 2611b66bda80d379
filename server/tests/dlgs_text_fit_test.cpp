// How the server's windows show their texts: every text fits the box it is drawn in, in every
// language pack (labels, check boxes, group box titles, button captions and the items of the
// drop-down lists, measured in the font the window draws them with), and the dialogs' buttons
// draw their captions over button faces.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/device.h"
#include "server/core/device_fleet.h"
#include "server/tests/dlgs_fixture.h"
#include "server/tests/dlgs_openers.h"
#include "server/text_numbers.h"
#include "server/ui/image_button.h"
#include "server/ui/main_window.h"

namespace {

// The packs checked, each loaded in turn before the window is built.
const wchar_t* const kLanguages[] = {L"English", L"Chinese", L"Russian", L"Portuguese"};
// The pixels the drop-down list draws its item in from each side of the edit field, so twice this
// is taken off.
constexpr int kComboItemInset = 2;

// Room a check box leaves for its text: its width less the indicator and the gap after it.
int checkBoxTextWidth(const QCheckBox* box) {
    // For a box 200 px wide, an indicator 13 px wide and a gap of 4 px, this leaves 183 px for the
    // text.
    const QStyle* style = box->style();
    return box->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) -
           style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
}

// Room a drop-down list leaves for its current item: its edit field, less the pixel the item is
// drawn in from either side.
int comboTextWidth(const QComboBox* combo) {
    // The option is filled from the list's own state so that the style computes the same edit
    // field it draws; an editable list has a different field.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    return combo->style()
               ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
               .width() -
           2 * kComboItemInset;
}

// Collects each overflow as a line of text instead of failing at once, so one test reports every
// text that does not fit, each labelled with its window and pack.
class TextFit {
public:
    explicit TextFit(std::string where) : m_where(std::move(where)) {}

    // Looks at every text control of the window that shows.
    void check(QWidget* window) {
        // All descendants are searched, not only direct children. `isVisibleTo(window)` skips
        // controls hidden inside the window, such as filters that their mode does not show.
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(window)) continue;
            // Each control is measured in its own font, which may differ from the window's.
            const QFontMetrics fm(w->font());
            if (auto* label = qobject_cast<QLabel*>(w)) {
                checkLabel(label, fm);
            } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
                fits(w, box->text(), fm, checkBoxTextWidth(box), box->height());
            } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
                // The title sits in the frame's top line, indented on both sides.
                fits(w, group->title(), fm, group->width() - 2 * fm.averageCharWidth(),
                     fm.height());
            } else if (auto* button = qobject_cast<CButtonST*>(w)) {
                // Buttons that draw no caption have nothing to measure; the others are measured
                // against their caption area, not their whole face.
                if (!button->DrawsCaption()) continue;
                const QRect room = button->CaptionRect();
                fits(w, button->text(), fm, room.width(), room.height());
            } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
                // Every item is checked, not only the current one, because any of them may be
                // chosen and shown in the edit field.
                for (int i = 0; i < combo->count(); ++i) {
                    fits(w, combo->itemText(i), fm, comboTextWidth(combo), combo->height());
                }
            }
        }
    }

    const std::vector<std::string>& faults() const { return m_faults; }

private:
    void checkLabel(QLabel* label, const QFontMetrics& fm) {
        if (label->text().isEmpty()) return;
        // The margin is taken off each side: a 100x20 contents rect with margin 2 leaves 96x16.
        const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                          -label->margin(), -label->margin());
        if (!label->wordWrap()) {
            fits(label, label->text(), fm, room.width(), room.height());
            return;
        }
        const QRect needed =
            fm.boundingRect(QRect(0, 0, room.width(), 10000), Qt::TextWordWrap, label->text());
        if (needed.height() > room.height() || needed.width() > room.width()) {
            fault(label, label->text(),
                  "wraps into " + std::to_string(needed.height()) + " px of height, has " +
                      std::to_string(room.height()));
        }
    }

    void fits(QWidget* w, const QString& text, const QFontMetrics& fm, int width, int height) {
        if (text.isEmpty()) return;
        // Measures the text as one line. Width is checked first, so each text gets at most one
        // fault: one needing 120 px in 100 px reads "needs 120 px, has 100" even if its height
        // fails too.
        const int needed = fm.horizontalAdvance(text);
        if (needed > width) {
            fault(w, text, "needs " + std::to_string(needed) + " px, has " + std::to_string(width));
        } else if (fm.height() > height) {
            fault(w, text,
                  "is " + std::to_string(fm.height()) + " px high, has " + std::to_string(height));
        }
    }

    void fault(QWidget* w, const QString& text, const std::string& why) {
        // Written as where, the control's object name, the text in quotes, then why.
        m_faults.push_back(m_where + " " + w->objectName().toStdString() + " \"" +
                           text.toStdString() + "\" " + why);
    }

    std::string m_where;
    std::vector<std::string> m_faults;
};

class TextFitTest : public dlgstest::DialogTest {
protected:
    // Shows the window in every language, built anew in each (without an owner), and looks at
    // its texts.
    void checkEveryLanguage(const std::string& name,
                            const std::function<std::unique_ptr<QWidget>(QWidget*)>& build) {
        // The pack is loaded before the window is built, so the window takes that pack's texts
        // when it is made. The window is shown so that its layout and visibility are settled
        // before measuring, and it is destroyed before the next pack.
        for (const wchar_t* language : kLanguages) {
            CLanguage::GetInstance()->LoadLanguage(language);
            const std::unique_ptr<QWidget> window = build(nullptr);
            window->show();
            TextFit fit(name + "/" + WideToUtf8(language));
            fit.check(window.get());
            for (const std::string& f : fit.faults()) ADD_FAILURE() << f;
        }
    }
};

TEST_F(TextFitTest, the_dialog_font_agrees_with_the_dialog_units) {
    const QFontMetricsF fm(CServerDialog::DialogFont());
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The average advance of the 52 letters: 312 px in all gives 6 px. A quarter of that, 1.5
    // here, must lie within 5% of `kDluX`, and a line must fit in 8 vertical units.
    const double average = fm.horizontalAdvance(letters) / letters.size();
    EXPECT_NEAR(average / 4, CServerDialog::kDluX, 0.05 * CServerDialog::kDluX);
    EXPECT_LE(fm.height(), 8 * CServerDialog::kDluY);
}

using dlgstest::aboutBox;
using dlgstest::modifyDialog;
using dlgstest::planDialog;
using dlgstest::settingsDialog;

// With the device filter shown, as the device log type shows it.
std::unique_ptr<CServerDialog> logSearchWithDeviceFilter(QWidget* owner) {
    auto dlg = dlgstest::logSearchDialog(owner);
    // Choosing the device log type shows the device filter, so its controls are measured as well.
    dlg->findChild<QComboBox*>(QStringLiteral("idc_%1").arg(IDC_LOG_TYPE))
        ->setCurrentIndex(kLogFilterDevice);
    return dlg;
}

TEST_F(TextFitTest, settings_dialog_texts_fit) { checkEveryLanguage("settings", settingsDialog); }

TEST_F(TextFitTest, plan_dialog_texts_fit) { checkEveryLanguage("plan", planDialog); }

TEST_F(TextFitTest, modify_dialog_texts_fit) { checkEveryLanguage("modify", modifyDialog); }

TEST_F(TextFitTest, log_search_texts_fit_with_the_device_filter_shown) {
    checkEveryLanguage("log", logSearchWithDeviceFilter);
}

TEST_F(TextFitTest, about_box_texts_fit_the_notice_whole) { checkEveryLanguage("about", aboutBox); }

// The face fills the button: its rim shows at every edge, where the caption never reaches.
bool faceFillsButton(CButtonST* button) {
    // Renders the button alone and samples four points just inside the middle of each edge. For an
    // 80x24 button these are 40,2, 40,21, 3,12 and 76,12. A point that is transparent or the flat
    // grey background means the face does not reach that edge.
    const QImage image = button->grab().toImage();
    const QColor background(180, 180, 180);
    const int w = image.width();
    const int h = image.height();
    for (const QPoint p :
         {QPoint(w / 2, 2), QPoint(w / 2, h - 3), QPoint(3, h / 2), QPoint(w - 4, h / 2)}) {
        const QColor c = image.pixelColor(p);
        if (c.alpha() < 255 || c == background) return false;
    }
    return true;
}

TEST_F(TextFitTest, dialog_buttons_draw_their_captions_over_faces) {
    // Counts the buttons checked across all five dialogs, so a button that went missing or stopped
    // drawing its caption changes the total below.
    int faces = 0;
    for (const auto& build :
         {settingsDialog, planDialog, modifyDialog, logSearchWithDeviceFilter, aboutBox}) {
        const std::unique_ptr<QWidget> dlg = build(nullptr);
        dlg->show();
        for (CButtonST* button : dlg->findChildren<CButtonST*>()) {
            if (!button->isVisibleTo(dlg.get()) || !button->DrawsCaption()) continue;
            const std::string name = button->objectName().toStdString();
            EXPECT_EQ(button->CaptionPlace(), CButtonST::Caption::overPicture) << name;
            // The caption must be centred vertically, down to the pixel.
            EXPECT_EQ(button->CaptionRect().center().y(), button->rect().center().y()) << name;
            EXPECT_TRUE(faceFillsButton(button)) << name;
            ++faces;
        }
    }
    // Settings 2, plan 3, modify 2, log search 4, About 1.
    EXPECT_EQ(faces, 12);
}

class MainWindowTextFit : public TextFitTest {
protected:
    void SetUp() override {
        TextFitTest::SetUp();
        useMainWindowState();
    }
    std::unique_ptr<CTesslyDlg> open(const wchar_t* language) {
        MainWindowServices services;
        services.startListen = [] {};
        // The fleet is a fixture member, so it exists for the whole test and outlives every window
        // built over it.
        auto dlg = std::make_unique<CTesslyDlg>(*fleet, services);
        dlg->OnInitDialog();
        // The pack is chosen through the window's own language list, then the window is shown so
        // that its controls have their sizes.
        dlg->findChild<QComboBox*>(QStringLiteral("idc_%1").arg(IDC_LANGUAGE))
            ->setCurrentText(QString::fromWCharArray(language));
        dlg->show();
        return dlg;
    }
    std::unique_ptr<DeviceFleet> fleet = MakeDeviceMapFleet();
};

TEST_F(MainWindowTextFit, main_window_texts_fit) {
    for (const wchar_t* language : kLanguages) {
        auto dlg = open(language);
        TextFit fit("main/" + WideToUtf8(language));
        fit.check(dlg.get());
        for (const std::string& f : fit.faults()) ADD_FAILURE() << f;
        // The status line's other two texts share its box.
        auto* status = dlg->findChild<QLabel*>(QStringLiteral("idc_%1").arg(IDC_STATUS));
        for (int index : {16, 17}) {
            // After each status text is set, the whole window is checked again, so a fault in any
            // other control is reported once more under the "/status" label.
            status->setText(QString::fromStdWString(CLanguage::GetInstance()->GetString(index)));
            TextFit again("main/" + WideToUtf8(language) + "/status");
            again.check(dlg.get());
            for (const std::string& f : again.faults()) ADD_FAILURE() << f;
        }
    }
}

TEST_F(MainWindowTextFit, main_window_buttons_keep_the_picture_above_the_caption) {
    auto dlg = open(L"English");
    for (int id : {IDC_START, IDC_CONFIG, IDC_RECORD_SEARCH, IDC_LOG_SEARCH, IDC_EXIT}) {
        auto* button = dlg->findChild<CButtonST*>(QStringLiteral("idc_%1").arg(id));
        EXPECT_EQ(button->CaptionPlace(), CButtonST::Caption::belowPicture) << id;
        // The caption must start strictly below the picture's height, so the two never overlap.
        EXPECT_GT(button->CaptionRect().top(), button->CurrentPicture().height()) << id;
    }
}

TEST_F(MainWindowTextFit, device_list_columns_fit_the_view_with_many_rows) {
    for (const wchar_t* language : kLanguages) {
        auto dlg = open(language);
        auto* list = dlg->findChild<QTableWidget*>(QStringLiteral("idc_%1").arg(IDC_DEVICE_LIST));
        // Enough rows for the vertical scroll bar.
        list->setRowCount(60);
        for (int row = 0; row < 60; ++row) {
            list->setItem(row, kColumnState,
                          new QTableWidgetItem(
                              QString::fromStdWString(CLanguage::GetInstance()->GetString(kTextConnectionError))));
        }
        // Lets the list lay out its columns for the new rows before their widths are read.
        QCoreApplication::processEvents();
        int total = 0;
        for (int c = 0; c < list->columnCount(); ++c) {
            // Hidden columns take no room, so only shown ones are added up.
            if (!list->isColumnHidden(c)) total += list->columnWidth(c);
        }
        EXPECT_LE(total, list->viewport()->width()) << WideToUtf8(language);
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << WideToUtf8(language);
        const QFontMetrics fm(list->font());
        // The state column must hold both its header and the longest state text.
        const int stateNeeded =
            std::max(fm.horizontalAdvance(list->horizontalHeaderItem(kColumnState)->text()),
                     fm.horizontalAdvance(list->item(0, kColumnState)->text()));
        EXPECT_GE(list->columnWidth(kColumnState), stateNeeded) << WideToUtf8(language);
        // Every text the state column shows fits it, the disk fault's too.
        for (int index : {kTextReady, kTextRecording, kTextConnectionError, kTextOpenFileFailed}) {
            const QString state =
                QString::fromStdWString(CLanguage::GetInstance()->GetString(index));
            EXPECT_GE(list->columnWidth(kColumnState), fm.horizontalAdvance(state))
                << WideToUtf8(language) << ": " << state.toStdString();
        }
    }
}

}  // namespace

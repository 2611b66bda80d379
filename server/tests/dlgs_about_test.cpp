/*
 * Tests the about dialog and the PNG button it uses for Help, with the shared dialog fixture that
 * supplies the database and the captured messages. Each test opens the dialog through OnInitDialog
 * and then shows it, and reads its labels by the object name "idc_" followed by the control id.
 * Closing the dialog in any way writes one log row, which versionEvents counts. The button tests
 * check which picture each state draws, and use pixel grabs to find where the caption is drawn.
 */
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/tests/dlgs_fixture.h"
#include "server/ui/about_dlg.h"
#include "server/ui/image_button.h"
#include "server/ui/png_button.h"

namespace {

class AboutDlgTest : public dlgstest::DialogTest {
protected:
    // Some tests switch the language singleton, so it is reset to English before the base
    // teardown, keeping later tests from seeing another language.
    void TearDown() override {
        CLanguage::GetInstance()->m_nLanguageId = kLangIdEnglish;
        DialogTest::TearDown();
    }

    std::unique_ptr<CAboutDlg> open() {
        auto dlg = std::make_unique<CAboutDlg>();
        // OnInitDialog fills the labels and buttons, so it runs before show and before any test
        // reads them.
        dlg->OnInitDialog();
        dlg->show();
        return dlg;
    }

    QString label(const CAboutDlg& dlg, int id) {
        const auto* l = dlg.findChild<QLabel*>(QStringLiteral("idc_%1").arg(id));
        return l ? l->text() : QString("<none>");
    }

    // Counts the LogInfo rows that have exactly the fields the version view writes, with an empty
    // IP and channel 0.
    int versionEvents() {
        return count(
            "select count(*) from LogInfo where Log_Content = '13' and Log_Major_Type = 3 and "
            "Log_Minor_Type = 9 and IPAddr = '' and Channel = 0");
    }
};

TEST_F(AboutDlgTest, reads_the_product_version_and_ok_in_the_language) {
    auto dlg = open();
    EXPECT_EQ(label(*dlg, IDC_ABOUT_TITLE), "About");
    EXPECT_EQ(label(*dlg, IDC_ABOUT_PRODUCT), "VELMO Server");
    EXPECT_EQ(label(*dlg, IDC_ABOUT_VERSION), "Version 1.0.6");
    EXPECT_EQ(label(*dlg, IDC_ABOUT_NOTICE),
              QString::fromStdWString(CLanguage::GetInstance()->GetString(kTextAboutNotice)));
    EXPECT_EQ(dlg->m_btnOK->text(), "OK");
    EXPECT_EQ(dlg->windowTitle(), "About");
    // Opening the dialog alone writes no log row; the row only comes with a close.
    EXPECT_EQ(versionEvents(), 0);
}

struct CloseCase {
    const char* name;
    std::function<void(CAboutDlg&)> close;
};

class AboutCloseTest : public AboutDlgTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(AboutCloseTest, every_way_of_closing_records_the_version_view_once) {
    auto dlg = open();
    std::optional<int> ended;
    // ended stays empty unless finished is emitted, so the check below also shows that the signal
    // fired.
    QObject::connect(dlg.get(), &QDialog::finished, [&ended](int r) { ended = r; });
    GetParam().close(*dlg);
    EXPECT_EQ(ended, QDialog::Rejected);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(versionEvents(), 1);
    dlg->close();  // a second close of the ended box records nothing more
    EXPECT_EQ(versionEvents(), 1);
}

// Five ways of closing run the same test, and the name generator turns each case's name into the
// test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Ways, AboutCloseTest,
    ::testing::Values(CloseCase{"ok", [](CAboutDlg& d) { d.m_btnOK->click(); }},
                      CloseCase{"close_button", [](CAboutDlg& d) { d.m_btnClose->click(); }},
                      CloseCase{"enter", [](CAboutDlg& d) { QTest::keyClick(&d, Qt::Key_Return); }},
                      CloseCase{"escape",
                                [](CAboutDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
                      CloseCase{"window_close", [](CAboutDlg& d) { d.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AboutDlgTest, the_help_button_is_set_up_and_hidden) {
    auto dlg = open();
    CPngButton& help = *dlg->m_btnHelp;
    EXPECT_FALSE(help.isVisibleTo(dlg.get()));
    EXPECT_EQ(help.m_strText, "Help");
    EXPECT_EQ(help.m_crText, QColor(0, 0, 255));
    ASSERT_TRUE(help.m_pImgNormal && help.m_pImgHover && help.m_pImgPressed);
    // The button takes the size of its normal picture, and m_nImageWidth matches that picture's
    // width.
    EXPECT_EQ(help.size(), help.m_pImgNormal->size());
    EXPECT_EQ(help.m_nImageWidth, help.m_pImgNormal->width());
}

TEST_F(AboutDlgTest, the_help_font_follows_the_language) {
    CLanguage::GetInstance()->m_nLanguageId = kLangIdEnglish;
    auto english = open();
    const QFont arial = english->m_btnHelp->font();
    EXPECT_EQ(arial.families().value(0), "Arial");
    EXPECT_EQ(arial.pixelSize(), 16);
    EXPECT_TRUE(arial.underline());

    CLanguage::GetInstance()->m_nLanguageId = kLangIdChinese;
    auto chinese = open();
    const QFont simsun = chinese->m_btnHelp->font();
    EXPECT_EQ(simsun.families().value(0), QString::fromUtf16(u"宋体"));
    EXPECT_EQ(simsun.pixelSize(), 12);
    EXPECT_TRUE(simsun.underline());
    // A language other than Chinese gets the Arial font.
    EXPECT_EQ(AboutHelpFont(kLangIdRussian).families().value(0), "Arial");
}

// The button's pixels that differ from its picture alone: where the caption lies.
QRect captionBox(CPngButton& button, bool down) {
    // Grabs the button once with its caption and once without. Both m_bHasText and the down state
    // are restored afterwards, so the caller's button is left as it was. The box grows to cover
    // every pixel that differs between the two grabs.
    button.setDown(down);
    const QImage with = button.grab().toImage();
    button.m_bHasText = false;
    const QImage without = button.grab().toImage();
    button.m_bHasText = true;
    button.setDown(false);
    QRect box;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) != without.pixel(x, y)) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

TEST_F(AboutDlgTest, the_png_button_shows_hover_and_pressed_pictures) {
    CPngButton button;
    button.SetText("Help", Qt::blue);
    button.LoadPng();
    ASSERT_NE(button.CurrentImage(), nullptr);
    EXPECT_EQ(button.CurrentImage(), &*button.m_pImgNormal);

    // Enter and Leave events sent directly switch the hover state without a real mouse, and with
    // it the picture chosen.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.IsHover());
    EXPECT_EQ(button.CurrentImage(), &*button.m_pImgHover);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &leave);
    EXPECT_FALSE(button.IsHover());
    EXPECT_EQ(button.CurrentImage(), &*button.m_pImgNormal);

    button.setDown(true);
    EXPECT_EQ(button.CurrentImage(), &*button.m_pImgPressed);
    button.setDown(false);

    // Once the pictures are freed, the button has no image to draw.
    button.FreeImages();
    EXPECT_EQ(button.CurrentImage(), nullptr);
}

TEST_F(AboutDlgTest, holding_the_png_button_moves_its_caption_one_pixel) {
    CPngButton button;
    button.setFont(AboutHelpFont(kLangIdEnglish));
    button.SetText("Help", Qt::blue);
    button.LoadPng();
    // One picture for every state, with room around the caption: only the caption moves.
    button.resize(button.width() + 10, button.height() + 10);
    QPixmap plain(button.size());
    plain.fill(Qt::white);
    // The same white picture for every state means that any difference between the two grabs can
    // only come from the caption.
    button.m_pImgNormal = button.m_pImgHover = button.m_pImgPressed = plain;
    const QRect up = captionBox(button, false);
    const QRect down = captionBox(button, true);
    ASSERT_FALSE(up.isEmpty());
    // While held down, the caption is drawn one pixel right and one pixel down from where it is
    // drawn when released.
    EXPECT_EQ(down, up.translated(1, 1));
}

TEST_F(AboutDlgTest, a_png_button_without_its_pictures_draws_nothing) {
    CPngButton button;
    button.resize(40, 16);
    button.SetText("Help", Qt::blue);
    QImage shot(button.size(), QImage::Format_ARGB32);
    shot.fill(Qt::transparent);
    // Rendering onto a fully transparent image shows that, without pictures, neither the
    // background nor the caption is painted.
    button.render(&shot, QPoint(), QRegion(), QWidget::RenderFlags());
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) ASSERT_EQ(qAlpha(shot.pixel(x, y)), 0);
    }
}

TEST_F(AboutDlgTest, help_without_a_main_window_does_nothing) {
    auto dlg = open();
    // With no main window, OnHelp must return without showing any message.
    theApp.m_pMainDlg = nullptr;
    dlg->OnHelp();
    EXPECT_TRUE(takeMessages().empty());
}

}  // namespace

// The server's About box: the product name, version and notice in the current language, an OK
// button and the close button of its borderless frame. Every way of closing it records that the
// operator viewed the version.
#pragma once

#include <QFont>
#include <cstdint>

#include "server/text_numbers.h"
#include "server/ui/dialog_frame.h"

class CButtonST;
class CPngButton;

// Control ids of the box.
inline constexpr int IDC_ABOUT_NOTICE = 1105;
inline constexpr int IDC_ABOUT_VERSION = 1106;
inline constexpr int IDC_ABOUT_PRODUCT = 1107;
inline constexpr int IDC_ABOUT_TITLE = 1113;
inline constexpr int IDC_ABOUT_OK = 1114;
inline constexpr int ID_HELP = 57670;

// The application's two underlined fonts: SimSun for the Chinese language id, Arial otherwise.
QFont AboutHelpFont(std::uint16_t languageId);

class CAboutDlg : public CServerDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // Fills the controls; called once by DoModal (tests call it without running the box).
    bool OnInitDialog();
    int DoModal();

    // OK and the close button: the box closes as a close of its window does.
    void OnBnClickedOk();
    // Records LOG_VIEW_VERSION once, then ends the box as cancelled.
    void OnCancel();
    // Asks the main window for the user manual.
    void OnHelp();

    CButtonST* m_btnOK = nullptr;
    CButtonST* m_btnClose = nullptr;
    CPngButton* m_btnHelp = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void CreateControls();
    // The whole notice shows: its label and the box grow by the lines it wraps into.
    void FitNotice();

    bool m_bInitDone = false;
    bool m_bEventWritten = false;
};

// The main window's system-menu About item.
void RunAboutDlg(QWidget* parent);

/*
 * Builds and runs the About box. The constructor sizes it from dialog units and creates its
 * pictures, labels and buttons. OnInitDialog, on its first call, fills them with text in the
 * current language and grows the box to fit the notice. paintEvent draws the title strip and frame
 * lines behind them. OK, the frame's close button, Enter, reject() and the window's close event
 * all lead to OnCancel, which writes the view-version event at most once and then ends the box as
 * rejected.
 */
#include "server/ui/about_dlg.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include "server/app_state.h"
#include "server/core/server_db.h"
#include "server/language.h"
#include "server/ui/image_button.h"
#include "server/ui/main_window.h"
#include "server/ui/png_button.h"

namespace {

// Dialog units of the box's 9-point dialog font in pixels.
constexpr double kBoxDluX = 1.75;
// DluRect multiplies dialog units by these factors, so the box of 179 by 90 units comes to about
// 313 by 169 pixels.
constexpr double kBoxDluY = 1.875;
constexpr int kBoxWidthDlu = 179;
constexpr int kBoxHeightDlu = 90;

// Pictures.
constexpr int kTitleStripBitmap = 168;
constexpr int kTitleIconBitmap = 208;
constexpr int kProductBitmap = 216;
constexpr int kOkOver = 174;
constexpr int kOkNormal = 173;

// The painted title strip and frame lines: the side lines run from the strip down to the bottom
// line, two pixels above the bottom edge; the right one two pixels in from the right edge.
constexpr int kStripHeight = 26;
constexpr int kFrameInset = 2;
const QColor kFrameLine(114, 116, 118);
const QColor kHelpText(0, 0, 255);

// The two underlined fonts of the application.
constexpr char16_t kSimSunFace[] = u"宋体";
constexpr int kSimSunPixels = 12;
constexpr char kArialFace[] = "Arial";
constexpr int kArialPixels = 16;
constexpr int kHelpFontWeight = 500;

// Looks the number up in the language singleton and turns the wide string into a QString.
QString text(int index) {
    return QString::fromStdWString(CLanguage::GetInstance()->GetString(index));
}

}  // namespace

// The Chinese id gets the native and the Latin SimSun names at 12 pixels; every other id gets
// Arial at 16 pixels. Both are underlined, use weight 500 and carry a sans-serif hint for when the
// family is missing.
QFont AboutHelpFont(std::uint16_t languageId) {
    QFont font;
    if (languageId == kLangIdChinese) {
        font.setFamilies({QString::fromUtf16(kSimSunFace), QStringLiteral("SimSun")});
        font.setPixelSize(kSimSunPixels);
    } else {
        font.setFamily(QString::fromLatin1(kArialFace));
        font.setPixelSize(kArialPixels);
    }
    // 500 lies between Normal and Bold on Qt's 100 to 900 weight scale.
    font.setWeight(static_cast<QFont::Weight>(kHelpFontWeight));
    font.setUnderline(true);
    font.setStyleHint(QFont::SansSerif, QFont::PreferQuality);
    return font;
}

CAboutDlg::CAboutDlg(QWidget* parent) : CServerDialog(parent, kDialogStripHeight) {
    // The font is set before the controls are created, so every label made in CreateControls
    // inherits it.
    setFont(DialogFont(LargeDialogFontPixels()));
    setFixedSize(DluRect(0, 0, kBoxWidthDlu, kBoxHeightDlu, kBoxDluX, kBoxDluY).size());
    CreateControls();
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::CreateControls() {
    // Pictures are named after their bitmap number, not a control id, and are stretched to fill
    // their rectangle.
    auto picture = [this](int bitmap, int x, int y, int w, int h) {
        auto* l = new QLabel(this);
        l->setObjectName(QStringLiteral("idc_bitmap%1").arg(bitmap));
        l->setGeometry(DluRect(x, y, w, h, kBoxDluX, kBoxDluY));
        l->setPixmap(Picture(bitmap));
        l->setScaledContents(true);
    };
    // FitNotice finds the notice by the object name idc_<id>.
    auto label = [this](int id, int x, int y, int w, int h) {
        auto* l = new QLabel(this);
        SetControlId(l, id);
        l->setGeometry(DluRect(x, y, w, h, kBoxDluX, kBoxDluY));
        return l;
    };
    // In template order, which is also the tab order.
    picture(kProductBitmap, 6, 32, 29, 21);
    label(IDC_ABOUT_VERSION, 42, 37, 118, 8);
    // The notice is longer than its line: it wraps, and the box grows for it (OnInitDialog).
    QLabel* notice = label(IDC_ABOUT_NOTICE, 42, 53, 125, 15);
    notice->setWordWrap(true);
    notice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label(IDC_ABOUT_PRODUCT, 42, 21, 64, 8);
    // FitNotice may later move this button down by the height the notice gains.
    m_btnOK = new CButtonST(this);
    SetControlId(m_btnOK, IDC_ABOUT_OK);
    m_btnOK->setGeometry(DluRect(101, 69, 71, 15, kBoxDluX, kBoxDluY));
    picture(kTitleIconBitmap, 0, 0, 23, 15);
    QLabel* title = label(IDC_ABOUT_TITLE, 24, 4, 44, 9);
    // Gives the title white text so it shows on the painted title strip.
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    title->setPalette(white);
    m_btnHelp = new CPngButton(this);
    SetControlId(m_btnHelp, ID_HELP);
    // The help button is hidden in OnInitDialog, so F1 is the only way to reach OnHelp.
    m_btnHelp->setGeometry(DluRect(95, 19, 35, 12, kBoxDluX, kBoxDluY));

    connect(m_btnOK, &QAbstractButton::clicked, this, [this] { OnBnClickedOk(); });
    connect(m_btnHelp, &QAbstractButton::clicked, this, [this] { OnHelp(); });
}

bool CAboutDlg::OnInitDialog() {
    // The guard keeps a second call from adding a second close button or growing the box again.
    if (m_bInitDone) return true;
    m_bInitDone = true;
    SetLabelText(IDC_ABOUT_TITLE, kTextAbout);
    SetLabelText(IDC_ABOUT_NOTICE, kTextAboutNotice);
    SetLabelText(IDC_ABOUT_PRODUCT, kTextServerTitle);
    SetLabelText(IDC_ABOUT_VERSION, kTextVersion);
    // This must follow the notice's SetLabelText, because FitNotice measures the wrapped text.
    FitNotice();

    m_btnClose = AddCloseButton();
    // Drops every connection the close button was given, so a click only ends the box through
    // OnCancel and is logged like OK.
    disconnect(m_btnClose, &QAbstractButton::clicked, nullptr, nullptr);
    connect(m_btnClose, &QAbstractButton::clicked, this, [this] { OnBnClickedOk(); });
    SetFaceButton(m_btnOK, kOkOver, kOkNormal, kTextOk);

    m_btnHelp->setFont(AboutHelpFont(CLanguage::GetInstance()->m_nLanguageId));
    m_btnHelp->SetText(text(kTextHelp), kHelpText);
    m_btnHelp->LoadPng();
    m_btnHelp->hide();

    setWindowTitle(text(kTextAbout));
    return true;
}

void CAboutDlg::FitNotice() {
    auto* notice = findChild<QLabel*>(QStringLiteral("idc_%1").arg(IDC_ABOUT_NOTICE));
    // Example: the notice is 15 units (about 28 pixels) tall; if its wrapped text needs 42 pixels,
    // grow is 14, and the label, the OK button's position and the box height each gain 14 pixels.
    const int grow = notice->heightForWidth(notice->width()) - notice->height();
    // The box never shrinks when the text fits.
    if (grow <= 0) return;
    notice->resize(notice->width(), notice->height() + grow);
    m_btnOK->move(m_btnOK->x(), m_btnOK->y() + grow);
    setFixedSize(width(), height() + grow);
}

int CAboutDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void CAboutDlg::OnBnClickedOk() { OnCancel(); }

void CAboutDlg::OnCancel() {
    // Several close paths can fire for one close, and the flag keeps the event to one per box.
    if (!m_bEventWritten) {
        m_bEventWritten = true;
        // Without a database nothing is written, but the box still closes.
        if (theApp.m_pDB) theApp.m_pDB->WriteEvent(kLogViewVersion);
    }
    // This calls the base class directly, because this->reject would call OnCancel again.
    QDialog::reject();
}

void CAboutDlg::reject() { OnCancel(); }

void CAboutDlg::closeEvent(QCloseEvent* event) {
    OnCancel();
    // The close is accepted because OnCancel has already ended the box.
    event->accept();
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
    // OK is the default button: Enter closes the box as OK does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        OnBnClickedOk();
        return;
    }
    if (event->key() == Qt::Key_F1) {
        OnHelp();
        return;
    }
    CServerDialog::keyPressEvent(event);
}

void CAboutDlg::OnHelp() {
    // Without a main window, F1 and the help button do nothing.
    if (theApp.m_pMainDlg) theApp.m_pMainDlg->OnHelp();
}

void CAboutDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    p.drawPixmap(QRect(0, 0, w, kStripHeight), Picture(kTitleStripBitmap));
    p.setPen(Qt::NoPen);
    p.setBrush(kFrameLine);
    // Example: with h = 169, side is 141, so the side lines run from y 26 to y 166 and the bottom
    // line sits at y 167.
    const int side = h - kStripHeight - kFrameInset;
    p.drawRect(0, kStripHeight, 1, side);
    p.drawRect(w - kFrameInset, kStripHeight, 1, side);
    p.drawRect(0, h - kFrameInset, w, 1);
}

void RunAboutDlg(QWidget* parent) {
    // The box lives on the stack and is destroyed when the modal loop returns.
    CAboutDlg dlg(parent);
    dlg.DoModal();
}

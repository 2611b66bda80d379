#include "server/ui/dialog_frame.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "server/language.h"
#include "server/ui/image_button.h"

namespace {

const QColor kBackground(180, 180, 180);
const QColor kFrameLine(114, 116, 118);
constexpr int kTitleStripBitmap = 168;
constexpr int kCloseIconNormal = 145;
constexpr int kCloseIconOver = 146;
constexpr int kTitleButtonSize = 20;
constexpr int kTitleButtonMargin = 4;
constexpr int kTitleIconWidthDlu = 27;
constexpr int kTitleIconHeightDlu = 16;

QString languageText(int index) {
    return QString::fromStdWString(CLanguage::GetInstance()->GetString(index));
}

}  // namespace

// The pictures are compiled into this static library; a static library's resources must be
// registered by hand, once.
void RegisterPictures() {
    static const bool done = [] {
        Q_INIT_RESOURCE(tessly);
        return true;
    }();
    (void)done;
}

QPixmap Picture(int id) {
    RegisterPictures();
    return QPixmap(QStringLiteral(":/tessly/bitmap%1.png").arg(id));
}

QPixmap IconPicture(int id) {
    RegisterPictures();
    return QPixmap(QStringLiteral(":/tessly/icon%1.png").arg(id));
}

QFont CServerDialog::DialogFont(int pixels) {
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(pixels);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

CServerDialog::CServerDialog(QWidget* parent, int stripHeight)
    : QDialog(parent), m_nStripHeight(stripHeight) {
    setFont(DialogFont());
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBackground);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
}

void CServerDialog::SetControlId(QWidget* widget, int id) {
    widget->setObjectName(QStringLiteral("idc_%1").arg(id));
}

void CServerDialog::SetBitmapButton(CButtonST* button, int over, int normal, int textIndex) {
    button->SetBitmaps(Picture(over), Picture(normal), CButtonST::Caption::belowPicture);
    button->setText(languageText(textIndex));
}

void CServerDialog::SetFaceButton(CButtonST* button, int over, int normal, int textIndex) {
    button->SetBitmaps(Picture(over), Picture(normal), CButtonST::Caption::overPicture);
    button->setText(languageText(textIndex));
}

void CServerDialog::SetLabelText(int id, int textIndex) {
    if (auto* label = findChild<QLabel*>(QStringLiteral("idc_%1").arg(id))) {
        label->setText(languageText(textIndex));
    }
}

QLabel* CServerDialog::AddStatic(int id, int x, int y, int w, int h, bool rightAligned) {
    auto* label = AddControl<QLabel>(id, x, y, w, h);
    label->setAlignment((rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return label;
}

QLabel* CServerDialog::AddTitle(int iconBitmap, int titleId, int x, int y, int w, int h) {
    auto* icon = new QLabel(this);
    icon->setGeometry(DluRect(0, 0, kTitleIconWidthDlu, kTitleIconHeightDlu));
    icon->setPixmap(Picture(iconBitmap));
    icon->setScaledContents(true);
    QLabel* title = AddStatic(titleId, x, y, w, h);
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    title->setPalette(white);
    return title;
}

CButtonST* CServerDialog::AddCloseButton() {
    auto* button = new CButtonST(this);
    SetControlId(button, IDC_CLOSE);
    button->SetIcons(IconPicture(kCloseIconOver), IconPicture(kCloseIconNormal));
    button->setGeometry(width() - kTitleButtonSize - kTitleButtonMargin, kTitleButtonMargin,
                        kTitleButtonSize, kTitleButtonSize);
    connect(button, &QAbstractButton::clicked, this, &QDialog::reject);
    button->show();
    return button;
}

void CServerDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(QRect(0, 0, width(), m_nStripHeight), Picture(kTitleStripBitmap));
    p.setPen(kFrameLine);
    const int top = m_nStripHeight == kMainStripHeight ? m_nStripHeight : m_nStripHeight - 1;
    p.drawLine(0, top, 0, height() - 1);
    p.drawLine(width() - 1, top, width() - 1, height() - 1);
    p.drawLine(0, height() - 1, width() - 1, height() - 1);
}

void CServerDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && IsInDragStrip(event->position().toPoint().y())) {
        // The window system moves the window where it can; elsewhere (offscreen, some X window
        // managers) the dialog follows the mouse itself.
        QWindow* handle = windowHandle();
        if (!(handle && handle->startSystemMove())) {
            m_bDragging = true;
            m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
        }
    }
    QDialog::mousePressEvent(event);
}

void CServerDialog::mouseMoveEvent(QMouseEvent* event) {
    if (m_bDragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
    }
    QDialog::mouseMoveEvent(event);
}

void CServerDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_bDragging = false;
    QDialog::mouseReleaseEvent(event);
}

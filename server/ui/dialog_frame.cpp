#include "server/ui/dialog_frame.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

#ifdef VELMO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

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
// Pixels between a label's text and the field after it.
constexpr int kLabelGap = 5;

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

// Where a window's client area stands on the screen now. On X11 the server is asked: Qt's record
// of a top-level window's place can still read (0,0) long after a window manager placed or moved
// it, and a dialog centred by that record opened near the top-left corner of the screen.
QPoint ClientOrigin(const QWidget* window) {
#ifdef VELMO_HAVE_XCB
    auto* x11 = QGuiApplication::platformName() == QLatin1String("xcb")
                    ? qApp->nativeInterface<QNativeInterface::QX11Application>()
                    : nullptr;
    // The offscreen platform may answer for X11 too, without a connection.
    if (xcb_connection_t* c = x11 ? x11->connection() : nullptr) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
            c,
            xcb_translate_coordinates(c, static_cast<xcb_window_t>(window->winId()), root, 0, 0),
            nullptr);
        if (reply) {
            const QPoint origin(reply->dst_x, reply->dst_y);
            std::free(reply);
            return origin;
        }
    }
#endif
    return window->mapToGlobal(QPoint(0, 0));
}

void CentreOverOwner(QWidget* window, const QWidget* owner) {
    if (!window || !owner) return;
    owner = owner->window();
    const QRect ownerRect(ClientOrigin(owner), owner->size());
    QRect placed(QPoint(0, 0), window->frameGeometry().size());
    placed.moveCenter(ownerRect.center());
    // The owner's title strip stays in sight: a dialog about as tall as its owner, centred, lay
    // over it with its own close button beside the owner's.
    if (const auto* framed = qobject_cast<const CServerDialog*>(owner)) {
        placed.moveTop(std::max(placed.top(), ownerRect.top() + framed->StripHeight()));
    }
    if (const QScreen* screen = owner->screen()) {
        const QRect room = screen->availableGeometry();
        placed.moveRight(std::min(placed.right(), room.right()));
        placed.moveBottom(std::min(placed.bottom(), room.bottom()));
        placed.moveLeft(std::max(placed.left(), room.left()));
        placed.moveTop(std::max(placed.top(), room.top()));
    }
    window->move(placed.topLeft());
}

int CServerDialog::DialogFontPixels() {
    return CLanguage::GetInstance()->m_nLanguageId == kLangIdChinese ? kChineseDialogFontPixels
                                                                     : kDialogFontPixels;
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
    // The templates put a field right after its label: the text keeps a gap from it.
    label->setContentsMargins(0, 0, kLabelGap, 0);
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

void CServerDialog::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        if (parentWidget()) CentreOverOwner(this, parentWidget());
        // The combos' lists are made on first use; installing twice installs once.
        for (QComboBox* combo : findChildren<QComboBox*>()) {
            combo->view()->window()->installEventFilter(this);
        }
    }
    QDialog::showEvent(event);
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
    // A press only arms the drag, so that a short click leaves the window where it stands.
    if (event->button() == Qt::LeftButton && IsInDragStrip(event->position().toPoint().y())) {
        m_bDragArmed = true;
        m_bDragging = false;
        m_pressPoint = event->globalPosition().toPoint();
        // Asked of the window system, not of Qt's record, which may still be stale.
        m_windowFrom = ClientOrigin(this);
    }
    QDialog::mousePressEvent(event);
}

// The window follows the pointer itself, as the player's caption does, rather than handing the
// move to the window manager (startSystemMove): Qt tells the manager where the pointer stands
// from its own record of the window's place, which under openbox was stale after the window
// opened, so that the first drag threw the window by its own distance from the screen's corner;
// and the manager takes the pointer from where it is at the hand-over, so every later drag
// trailed the hand by the drag distance.
void CServerDialog::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->globalPosition().toPoint();
    if (!(event->buttons() & Qt::LeftButton)) {
        m_bDragArmed = false;
        m_bDragging = false;
    } else if (m_bDragArmed &&
               (point - m_pressPoint).manhattanLength() >= QApplication::startDragDistance()) {
        m_bDragArmed = false;
        m_bDragging = true;
    }
    if (m_bDragging) MoveClientTo(m_windowFrom + point - m_pressPoint);
    QDialog::mouseMoveEvent(event);
}

void CServerDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_bDragArmed = false;
        m_bDragging = false;
    }
    QDialog::mouseReleaseEvent(event);
}

void CServerDialog::MoveClientTo(QPoint origin) {
    // move() places the frame; the window manager's frame, if any, is Qt's to know.
    move(origin - (geometry().topLeft() - frameGeometry().topLeft()));
}

QPoint CServerDialog::PlaceError() const {
    if (!isVisible() || !windowHandle()) return {};
    // Stale is the window's record while the widget's agrees with the window system; both differ
    // from it while a move asked for is on its way, and then nothing is out.
    const QPoint origin = ClientOrigin(this);
    if (geometry().topLeft() != origin) return {};
    return origin - mapToGlobal(QPoint(0, 0));
}

void CServerDialog::SyncPlace() {
    // Through the window: a move of the widget to where it knows it stands does nothing.
    const QPoint error = PlaceError();
    if (!error.isNull()) windowHandle()->setPosition(geometry().topLeft());
}

bool CServerDialog::event(QEvent* event) {
    // Qt learns the place the window manager gave a window late or not at all: what Qt places by
    // it (the combos' lists, menus) opened where the window would stand at the screen's corner.
    if (event->type() == QEvent::WindowActivate) SyncPlace();
    return QDialog::event(event);
}

bool CServerDialog::eventFilter(QObject* watched, QEvent* event) {
    // A combo's list was placed from Qt's record of this window's place as it opens: it is moved
    // by what that record was out, and the record set right.
    if (event->type() == QEvent::Show && watched->isWidgetType() && isVisible()) {
        auto* list = static_cast<QWidget*>(watched);
        const QPoint error = PlaceError();
        if (!error.isNull()) {
            list->move(list->pos() + error);
            SyncPlace();
        }
    }
    return QDialog::eventFilter(watched, event);
}

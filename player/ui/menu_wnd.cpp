/*
 * A pop-up menu built from the skin's menu.xml and laid over a shadow image that is stretched in
 * nine pieces, then placed so that it stays inside the screen. The constructor only stores the
 * skin folder; Init must follow, and it deletes the menu when there is no owner or the skin fails
 * to build. Every button click closes the menu, and the detection item first posts
 * kMenuDetectionEvent to the target. MenuPosition does the placing, while AdjustPosition supplies
 * the available area of the screen under the point.
 */
#include "player/ui/menu_wnd.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "player/core/language_pack.h"
#include "player/ui/player_events.h"
#include "player/ui/skin_builder.h"

namespace {

// Fixed corners of the shadow image: left, top, right, bottom.
constexpr int kCornerLeft = 40;
constexpr int kCornerTop = 8;
constexpr int kCornerRight = 8;
constexpr int kCornerBottom = 8;

}  // namespace

// A menu that would run past the bottom or right edge is shifted back inside the area, or set to
// coordinate 0 when it is larger than the area. For example, at (1900, 500) with a width of 100 in
// an area whose right edge is 1919, the right edge would be 1999, so moveRight(1919) gives a left
// of 1820.
QPoint MenuPosition(QPoint at, QSize size, QRect area) {
    QRect r(at, size);
    if (r.bottom() > area.bottom()) {
        if (size.height() < area.height()) {
            r.moveBottom(area.bottom());
        } else {
            r.moveTop(0);
        }
    }
    if (r.right() > area.right()) {
        if (size.width() < area.width()) {
            r.moveRight(area.right());
        } else {
            r.moveLeft(0);
        }
    }
    return r.topLeft();
}

CShadowWnd::CShadowWnd(const QString& skinFolder, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("UIShadow"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_image.load(skinFolder + QStringLiteral("menu_bk.png"));
}

void CShadowWnd::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) return;
    QPainter p(this);
    const int w = width();
    const int h = height();
    const int iw = m_image.width();
    const int ih = m_image.height();
    const int cl = kCornerLeft, ct = kCornerTop, cr = kCornerRight, cb = kCornerBottom;
    // When the image or the widget is too small to hold the fixed corners, the whole image is
    // stretched once instead.
    if (iw <= cl + cr || ih <= ct + cb || w <= cl + cr || h <= ct + cb) {
        p.drawPixmap(rect(), m_image);
        return;
    }
    // Nine pieces: corners kept, edges and middle stretched.
    const int xs[] = {0, cl, w - cr, w};
    const int ys[] = {0, ct, h - cb, h};
    const int sxs[] = {0, cl, iw - cr, iw};
    const int sys[] = {0, ct, ih - cb, ih};
    // QRect built from two points is inclusive, hence the -1 values: with w = 200 and cr = 8, the
    // middle column covers x 40 to 191 and the right column covers 192 to 199.
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            p.drawPixmap(
                QRect(QPoint(xs[col], ys[row]), QPoint(xs[col + 1] - 1, ys[row + 1] - 1)), m_image,
                QRect(QPoint(sxs[col], sys[row]), QPoint(sxs[col + 1] - 1, sys[row + 1] - 1)));
        }
    }
}

CMenuWnd::CMenuWnd(QString skinFolder) : m_skinFolder(std::move(skinFolder)) {
    setObjectName(QStringLiteral("MenuWnd"));
    // The close() call in each click handler therefore also deletes the menu.
    setAttribute(Qt::WA_DeleteOnClose);
}

void CMenuWnd::Init(QWidget* owner, QPoint screenPos, QObject* target) {
    if (!owner) {
        deleteLater();
        return;
    }
    m_pOwner = owner;
    m_target = target;
    m_ptPos = screenPos;
    // A child of the owner's window, so it never outlives the window it reports to.
    setParent(owner->window(), Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    m_pShadowWnd = new CShadowWnd(m_skinFolder, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMenuShadowBorder, kMenuShadowBorder, kMenuShadowBorder,
                               kMenuShadowBorder);
    QString error;
    QWidget* content =
        SkinBuilder::Build(m_skinFolder + QStringLiteral("menu.xml"), nullptr, &error);
    if (!content) {
        std::fprintf(stderr, "Lumbrel: %s\n", error.toLocal8Bit().constData());
        deleteLater();
        return;
    }
    layout->addWidget(content);

    auto* tree = qobject_cast<QTreeWidget*>(owner);
    // Delete is enabled only when the owner is a tree that has a current item.
    if (QWidget* del = findChild<QWidget*>(QStringLiteral("menu_Delete"))) {
        del->setEnabled(tree && tree->currentIndex().isValid());
    }
    if (auto* mark = findChild<QLabel*>(QStringLiteral("menuwatermark"))) {
        mark->setText(
            QString::fromStdWString(CLanguagePack::GetInstance()->GetText(UIDS_MENU_WATERMARK)));
    }
    for (QAbstractButton* item : findChildren<QAbstractButton*>()) {
        connect(item, &QAbstractButton::clicked, this, [this, item] {
            // The check is posted rather than called, so the target handles it from its event loop
            // after the menu has closed, and only while the target pointer is set.
            if (item->objectName() == QLatin1String("menu_detection") && m_target) {
                QCoreApplication::postEvent(m_target, new QEvent(kMenuDetectionEvent));
            }
            close();
        });
    }
    // The size must come from the content first, since both the shadow's geometry and the position
    // depend on it.
    adjustSize();
    m_pShadowWnd->setGeometry(rect());
    m_pShadowWnd->lower();
    AdjustPosition();
    show();
}

void CMenuWnd::AdjustPosition() {
    QScreen* s = QGuiApplication::screenAt(m_ptPos);
    if (!s) s = QGuiApplication::primaryScreen();
    // With no screen at all, the area is the menu's own rectangle, so MenuPosition leaves the
    // point as it is.
    const QRect area = s ? s->availableGeometry() : QRect(m_ptPos, size());
    move(MenuPosition(m_ptPos, size(), area));
}

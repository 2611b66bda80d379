#include "server/ui/image_button.h"

#include <QPainter>

namespace {

constexpr int kCaptionGap = 2;
constexpr double kDisabledOpacity = 0.4;

}  // namespace

CButtonST::CButtonST(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void CButtonST::SetBitmaps(const QPixmap& over, const QPixmap& normal) {
    m_over = over;
    m_normal = normal;
    m_bDrawCaption = true;
    update();
}

void CButtonST::SetIcons(const QPixmap& over, const QPixmap& normal) {
    m_over = over;
    m_normal = normal;
    m_bDrawCaption = false;
    update();
}

const QPixmap& CButtonST::CurrentPicture() const {
    return (isEnabled() && (underMouse() || isDown())) ? m_over : m_normal;
}

QSize CButtonST::sizeHint() const {
    const QSize picture = m_normal.size();
    if (!m_bDrawCaption) return picture;
    const QFontMetrics fm(font());
    return {std::max(picture.width(), fm.horizontalAdvance(text())),
            picture.height() + kCaptionGap + fm.height()};
}

void CButtonST::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!isEnabled()) p.setOpacity(kDisabledOpacity);
    const QPixmap& picture = CurrentPicture();
    if (!m_bDrawCaption) {
        p.drawPixmap(rect(), picture);
        return;
    }
    const QFontMetrics fm(font());
    const int captionHeight = fm.height();
    const int pictureHeight = std::min(picture.height(), height() - captionHeight - kCaptionGap);
    if (!picture.isNull() && pictureHeight > 0) {
        const QSize size = picture.size().scaled(width(), pictureHeight, Qt::KeepAspectRatio);
        p.drawPixmap(QRect(QPoint((width() - size.width()) / 2, 0), size), picture);
    }
    p.setPen(Qt::black);
    p.drawText(QRect(0, height() - captionHeight, width(), captionHeight), Qt::AlignCenter, text());
}

void CButtonST::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    update();
}

void CButtonST::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

/*
 * Draws a QAbstractButton from two pixmaps. CurrentPicture picks the over picture while the button
 * is enabled and under the mouse or held down, and the normal one otherwise. SetBitmaps or
 * SetIcons decide whether a caption is drawn and where. CaptionRect places that caption for
 * paintEvent, and sizeHint sizes the button around picture and text by the same rules. Entering
 * and leaving only repaint, so the picture follows the mouse.
 */
#include "server/ui/image_button.h"

#include <QPainter>

#include <qdrawutil.h>

namespace {

constexpr int kCaptionGap = 2;
constexpr double kDisabledOpacity = 0.4;
// A face is drawn to the button's size: its corners and rim (this wide) keep their pixels, the
// rest stretches. The caption stays inside the rim.
constexpr int kFaceBorder = 6;
constexpr int kFaceCaptionMargin = 4;
// The caption moves this far right and down while the button is held down.
constexpr int kPressedShift = 1;

}  // namespace

CButtonST::CButtonST(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void CButtonST::SetBitmaps(const QPixmap& over, const QPixmap& normal, Caption caption) {
    m_over = over;
    m_normal = normal;
    m_bDrawCaption = true;
    m_caption = caption;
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

QRect CButtonST::CaptionRect() const {
    if (!m_bDrawCaption) return {};
    if (m_caption == Caption::overPicture) {
        // A face's caption spans the full height, kept kFaceCaptionMargin in from each side; a
        // caption below the picture takes one font line at the bottom edge.
        return rect().adjusted(kFaceCaptionMargin, 0, -kFaceCaptionMargin, 0);
    }
    const int captionHeight = QFontMetrics(font()).height();
    return {0, height() - captionHeight, width(), captionHeight};
}

QSize CButtonST::sizeHint() const {
    const QSize picture = m_normal.size();
    if (!m_bDrawCaption) return picture;
    const QFontMetrics fm(font());
    if (m_caption == Caption::overPicture) {
        // For example, a 60-pixel-wide face with a caption 70 pixels wide asks for max(60, 70 +
        // 2*4) = 78 in width, and for the taller of picture and text line.
        return {std::max(picture.width(), fm.horizontalAdvance(text()) + 2 * kFaceCaptionMargin),
                std::max(picture.height(), fm.height())};
    }
    // A 48×48 picture with a 13-pixel text line asks for 48 + 2 + 13 = 63 pixels in height.
    return {std::max(picture.width(), fm.horizontalAdvance(text())),
            picture.height() + kCaptionGap + fm.height()};
}

void CButtonST::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Disabled buttons draw picture and caption alike at 40% opacity; CurrentPicture then gives
    // the normal picture.
    if (!isEnabled()) p.setOpacity(kDisabledOpacity);
    const QPixmap& picture = CurrentPicture();
    if (!m_bDrawCaption) {
        p.drawPixmap(rect(), picture);
        return;
    }
    QRect caption = CaptionRect();
    if (m_caption == Caption::overPicture) {
        if (!picture.isNull()) {
            // The 6-pixel rim is drawn unscaled, so the face's corners keep their shape at any
            // button size.
            qDrawBorderPixmap(
                &p, rect(), QMargins(kFaceBorder, kFaceBorder, kFaceBorder, kFaceBorder), picture);
        }
        if (isDown()) caption.translate(kPressedShift, kPressedShift);
    } else {
        // The picture shrinks to fit above the caption and the 2-pixel gap, keeps its aspect
        // ratio, and is centred across; a button too short for both shows only the caption.
        const int pictureHeight = std::min(picture.height(), caption.top() - kCaptionGap);
        if (!picture.isNull() && pictureHeight > 0) {
            const QSize size = picture.size().scaled(width(), pictureHeight, Qt::KeepAspectRatio);
            p.drawPixmap(QRect(QPoint((width() - size.width()) / 2, 0), size), picture);
        }
    }
    p.setPen(Qt::black);
    p.drawText(caption, Qt::AlignCenter, text());
}

void CButtonST::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    update();
}

void CButtonST::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

/*
 * Draws a button from three PNG pictures, for normal, hover and pressed, with an optional centred
 * caption. LoadPng loads all three and sizes the button to the normal picture. Enter and leave
 * events set the hover flag, and paintEvent picks the picture from the pressed and hover state.
 */
#include "server/ui/png_button.h"

#include <QFile>
#include <QPainter>

#include "server/ui/dialog_frame.h"

namespace {

// The caption moves this far right and down while the button is held down.
constexpr int kPressedShift = 1;
// A disabled caption is drawn grey over a white copy one pixel lower right.
const QColor kDisabledText(128, 128, 128);
const QColor kDisabledShadow(255, 255, 255);

}  // namespace

CPngButton::CPngButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
}

CPngButton::~CPngButton() { FreeImages(); }

void CPngButton::SetText(const QString& caption, const QColor& colour) {
    m_strText = caption;
    m_crText = colour;
    m_bHasText = true;
    setText(caption);
    update();
}

std::optional<QPixmap> CPngButton::LoadImageFromResource(int id) {
    RegisterPictures();
    // The picture comes from the Qt resources by id, after RegisterPictures; a missing, empty or
    // non-PNG file gives no picture.
    QFile file(QStringLiteral(":/tessly/png%1.png").arg(id));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return std::nullopt;
    QPixmap image;
    if (!image.loadFromData(bytes, "PNG")) return std::nullopt;
    return image;
}

void CPngButton::LoadPng() {
    FreeImages();
    m_pImgNormal = LoadImageFromResource(kPngNormal);
    m_pImgHover = LoadImageFromResource(kPngHover);
    m_pImgPressed = LoadImageFromResource(kPngPressed);
    if (m_pImgNormal) {
        m_nImageWidth = m_pImgNormal->width();
        m_nImageHeight = m_pImgNormal->height();
        // Only a loaded normal picture sets the size; otherwise the button keeps its earlier size.
        resize(m_nImageWidth, m_nImageHeight);
    }
    update();
}

void CPngButton::FreeImages() {
    m_pImgNormal.reset();
    m_pImgHover.reset();
    m_pImgPressed.reset();
}

const QPixmap* CPngButton::CurrentImage() const {
    // All three pictures are needed; if any is missing, paintEvent draws nothing, not even the
    // caption.
    if (!m_pImgNormal || !m_pImgHover || !m_pImgPressed) return nullptr;
    // Pressed wins over hover, so holding the button shows the pressed picture even with the mouse
    // over it.
    if (isDown()) return &*m_pImgPressed;
    if (m_bHover) return &*m_pImgHover;
    return &*m_pImgNormal;
}

void CPngButton::paintEvent(QPaintEvent*) {
    const QPixmap* image = CurrentImage();
    if (!image) return;
    // The parent shows through where the picture is transparent: no background of its own.
    QPainter p(this);
    p.drawPixmap(QRect(QPoint(0, 0), image->size()), *image);
    if (!m_bHasText || m_strText.isEmpty()) return;
    QRect box = rect();
    // The caption follows the press by kPressedShift pixels, so the button looks pushed in.
    if (isDown()) box.translate(kPressedShift, kPressedShift);
    p.setFont(font());
    if (!isEnabled()) {
        p.setPen(kDisabledShadow);
        p.drawText(box.translated(1, 1), Qt::AlignCenter, m_strText);
        p.setPen(kDisabledText);
    } else {
        p.setPen(m_crText);
    }
    p.drawText(box, Qt::AlignCenter, m_strText);
}

void CPngButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // Hover drives CurrentImage; update repaints with the hover picture.
    m_bTracking = true;
    m_bHover = true;
    update();
}

void CPngButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    m_bHover = false;
    m_bTracking = false;
    update();
}

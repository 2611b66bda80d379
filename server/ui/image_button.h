// The bitmap buttons of the server's dialogs: a picture for "mouse over or pressed" and one for
// the rest of the time, the caption below the picture in black, no border, a transparent
// background. Title-strip buttons show only their picture.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

class CButtonST : public QAbstractButton {
    Q_OBJECT

public:
    explicit CButtonST(QWidget* parent = nullptr);

    // Bitmap buttons: the picture above the caption.
    void SetBitmaps(const QPixmap& over, const QPixmap& normal);
    // Title-strip buttons: the picture alone, filling the button.
    void SetIcons(const QPixmap& over, const QPixmap& normal);
    bool DrawsCaption() const { return m_bDrawCaption; }
    // The picture the button shows now.
    const QPixmap& CurrentPicture() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPixmap m_over;
    QPixmap m_normal;
    bool m_bDrawCaption = true;
};

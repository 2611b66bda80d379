// The bitmap buttons of the server's windows: a picture for "mouse over or pressed" and one for
// the rest of the time, the caption in black, no border, a transparent background. The main
// window's buttons show the picture above the caption; the dialogs' buttons are button faces with
// the caption drawn over them; title-strip buttons show only their picture.
#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QRect>

class CButtonST : public QAbstractButton {
    Q_OBJECT

public:
    enum class Caption { belowPicture, overPicture };

    explicit CButtonST(QWidget* parent = nullptr);

    // Bitmap buttons with a caption, placed as told.
    void SetBitmaps(const QPixmap& over, const QPixmap& normal,
                    Caption caption = Caption::belowPicture);
    // Title-strip buttons: the picture alone, filling the button.
    void SetIcons(const QPixmap& over, const QPixmap& normal);
    bool DrawsCaption() const { return m_bDrawCaption; }
    Caption CaptionPlace() const { return m_caption; }
    // The picture the button shows now.
    const QPixmap& CurrentPicture() const;
    // Where the caption is drawn; a caption wider than this is cut.
    QRect CaptionRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPixmap m_over;
    QPixmap m_normal;
    bool m_bDrawCaption = true;
    Caption m_caption = Caption::belowPicture;
};

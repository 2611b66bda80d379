// The server's own image button: three PNG pictures from the program's resources (normal, under
// the mouse, pressed) with an optional coloured caption centred over them. Its one user, the About
// box's help button, is set up and then hidden.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <optional>

// The PNG resources of the button.
inline constexpr int kPngNormal = 233;
inline constexpr int kPngHover = 234;
inline constexpr int kPngPressed = 235;

class CPngButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit CPngButton(QWidget* parent = nullptr);
    ~CPngButton() override;

    void SetText(const QString& caption, const QColor& colour);
    // Loads the three pictures and sizes the button, where it stands, to the normal one.
    void LoadPng();
    // A PNG resource of the program; none when it is missing or no picture.
    static std::optional<QPixmap> LoadImageFromResource(int id);
    void FreeImages();

    // The picture that the button shows now; none while a picture is missing (it then draws
    // nothing at all).
    const QPixmap* CurrentImage() const;
    bool IsHover() const { return m_bHover; }

    bool m_bTracking = false;
    bool m_bHover = false;
    bool m_bHasText = false;
    int m_nImageWidth = 0;
    int m_nImageHeight = 0;
    QColor m_crText;
    QString m_strText;
    std::optional<QPixmap> m_pImgNormal;
    std::optional<QPixmap> m_pImgHover;
    std::optional<QPixmap> m_pImgPressed;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

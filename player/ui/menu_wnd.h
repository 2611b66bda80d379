// The playlist tree's pop-up menu (skin file menu.xml) and the shadow that draws its border.
//
// The menu closes when an item is chosen, when the user clicks elsewhere, or on Escape. Its
// stamp-check item tells the main window asynchronously: the window gets an event after the menu
// has closed, as a notification queued by the paint manager would arrive.
#pragma once

#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

// The border the shadow's image adds around the menu's content, on every side.
inline constexpr int kMenuShadowBorder = 8;

// Where a menu of this size opened at `at` goes so that it stays inside the work area: only its
// bottom and right edges are corrected; a menu larger than the area starts at 0.
QPoint MenuPosition(QPoint at, QSize size, QRect workArea);

class CShadowWnd : public QWidget {
    Q_OBJECT

public:
    explicit CShadowWnd(const QString& skinFolder, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_image;  // menu_bk.png, drawn with fixed corners of 40, 8, 8 and 8 pixels
};

class CMenuWnd : public QWidget {
    Q_OBJECT

public:
    // skinFolder ends with a separator; menu.xml and menu_bk.png are found there.
    explicit CMenuWnd(QString skinFolder);

    // Opens the menu for the owner (the playlist tree) at a screen point; the stamp-check item
    // posts its event to target. Does nothing for a missing owner (the menu deletes itself).
    void Init(QWidget* owner, QPoint screenPos, QObject* target);

    QWidget* Owner() const { return m_pOwner; }

private:
    void AdjustPosition();

    QString m_skinFolder;
    QPointer<QWidget> m_pOwner;
    QPointer<QObject> m_target;
    QPoint m_ptPos;
    CShadowWnd* m_pShadowWnd = nullptr;
};

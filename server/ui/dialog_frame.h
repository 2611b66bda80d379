// The look and frame that every server dialog shares: a borderless window on a solid grey
// background, the painted title strip with its frame lines, dragging by the top strip, and the
// close button at the top right.
#pragma once

#include <QDialog>
#include <QFont>
#include <QPixmap>
#include <QRect>

class CButtonST;
class QLabel;

// The pictures of the server's windows, by their number.
QPixmap Picture(int id);
QPixmap IconPicture(int id);
// Makes the pictures compiled into the windows' library readable under ":/tessly/"; done once.
void RegisterPictures();

// Puts a window's centre on its owner's, below the owner's title strip and within the owner's
// screen, the owner's place asked of the window system. Call it as the window is shown, once its
// size is final.
void CentreOverOwner(QWidget* window, const QWidget* owner);

inline constexpr int IDC_CLOSE = 1076;
inline constexpr int IDC_MINIMIZE = 1108;

class CServerDialog : public QDialog {
    Q_OBJECT

public:
    // A press less than this far below the top of the client area, followed by a move with the
    // button held, drags the window.
    static constexpr int kDragStripHeight = 32;
    // The main window's strip is 28 pixels high; the other dialogs' 26.
    static constexpr int kMainStripHeight = 28;
    static constexpr int kDialogStripHeight = 26;
    // Dialog units of the 8-point dialog font in pixels: a quarter of the font's average
    // character width (6 pixels) and an eighth of its line (13 pixels).
    static constexpr double kDluX = 1.5;
    static constexpr double kDluY = 1.625;
    // The dialog font, chosen here for every dialog and the main window: DejaVu Sans, with
    // WenQuanYi Micro Hei for the Chinese texts, both installed with the suite. At 10 pixels its
    // average character width is within 3% of the 6 pixels the dialog units assume and its line
    // (under 12 pixels) fits theirs; the 9-point font of the About box is one pixel larger.
    static constexpr int kDialogFontPixels = 10;
    static constexpr int kLargeDialogFontPixels = 11;
    // Chinese characters at 10 pixels are at the edge of legibility; a Chinese desktop program
    // draws them at 12.
    static constexpr int kChineseDialogFontPixels = 12;
    // The dialog font's size for the language pack loaded now, and the one a pixel larger that
    // the About box's 9-point template asks for.
    static int DialogFontPixels();
    static int LargeDialogFontPixels() { return DialogFontPixels() + 1; }
    static QFont DialogFont(int pixels);
    static QFont DialogFont() { return DialogFont(DialogFontPixels()); }
    // A drop-down list's template height includes its open list; the closed box is one line.
    static constexpr int kComboHeightDlu = 14;

    CServerDialog(QWidget* parent, int stripHeight);

    static bool IsInDragStrip(int y) { return y >= 0 && y < kDragStripHeight; }
    int StripHeight() const { return m_nStripHeight; }
    bool IsDragging() const { return m_bDragging; }

    // A rectangle of the dialog template in pixels; a dialog in another font gives its units.
    static constexpr QRect DluRect(int x, int y, int w, int h, double dluX = kDluX,
                                   double dluY = kDluY) {
        return QRect(static_cast<int>(x * dluX), static_cast<int>(y * dluY),
                     static_cast<int>(w * dluX), static_cast<int>(h * dluY));
    }

protected:
    // Every dialog opens centred over its owner, every time it is shown.
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

    // The X button of the title strip (1076): it calls the dialog's own cancel.
    CButtonST* AddCloseButton();
    // A control of the dialog template: a child of the dialog, named after its id, in place.
    template <typename Control>
    Control* AddControl(int id, int x, int y, int w, int h) {
        auto* control = new Control(this);
        SetControlId(control, id);
        control->setGeometry(DluRect(x, y, w, h));
        return control;
    }
    // A static text, centred from top to bottom, at the left or the right of its rectangle.
    QLabel* AddStatic(int id, int x, int y, int w, int h, bool rightAligned = false);
    // The title strip's icon at its left end, and the dialog's title beside it in white.
    QLabel* AddTitle(int iconBitmap, int titleId, int x, int y, int w, int h);
    // Names a control after its id, so tests and the stylesheet find it.
    static void SetControlId(QWidget* widget, int id);
    // A bitmap button's pictures (mouse over, otherwise) and its caption from the language pack:
    // the main window's buttons show the picture above the caption, the dialogs' buttons are
    // faces with the caption over them.
    static void SetBitmapButton(CButtonST* button, int over, int normal, int textIndex);
    static void SetFaceButton(CButtonST* button, int over, int normal, int textIndex);
    // The language pack's text of that index on the static text of that id, if there is one.
    void SetLabelText(int id, int textIndex);

private:
    // Puts the client area's top left corner there on the screen.
    void MoveClientTo(QPoint origin);
    // How far Qt's record of the window's place, by which it places pop-ups, is out from where
    // the window system has the window; nothing while a move is on its way.
    QPoint PlaceError() const;
    // Sets Qt's record of the window's place to where the window system has it.
    void SyncPlace();

    int m_nStripHeight;
    // A press in the strip arms a drag; it starts once the pointer has moved with the button held.
    bool m_bDragArmed = false;
    bool m_bDragging = false;
    // Where the pointer and the client area stood on the screen at the press.
    QPoint m_pressPoint;
    QPoint m_windowFrom;
};

// The control that hosts the native window libvlc draws video into. As a native child widget it
// follows its control's place, size and visibility by itself. Its window must live as long as a
// media plays into it: libvlc is told the window once, when the media is opened.
#pragma once

#include <QWidget>
#include <cstdint>

class CWndUI : public QWidget {
public:
    explicit CWndUI(QWidget* parent = nullptr);

    // The X11 window of the video surface; 0 where the platform has none (offscreen, tests).
    std::uint32_t NativeWindow();
    // The X11 window as it stands, without making one; 0 when there is none.
    std::uint32_t ExistingNativeWindow() const;

protected:
    // Black wherever libvlc draws nothing: before the first picture, between media and around
    // a picture of another shape. libvlc draws into a window of its own inside this one.
    void paintEvent(QPaintEvent* e) override;
};

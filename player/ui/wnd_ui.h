// The control that hosts the native window libvlc draws video into. As a native child widget it
// follows its control's place, size and visibility by itself.
#pragma once

#include <QWidget>
#include <cstdint>

class CWndUI : public QWidget {
public:
    explicit CWndUI(QWidget* parent = nullptr);

    // The X11 window of the video surface; 0 where the platform has none (offscreen, tests).
    std::uint32_t NativeWindow();
};

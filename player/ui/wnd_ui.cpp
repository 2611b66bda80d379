#include "player/ui/wnd_ui.h"

#include <QGuiApplication>

namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

CWndUI::CWndUI(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wndMedia"));
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    // libvlc paints it; Qt must not paint over the video.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setStyleSheet(QStringLiteral("background: black;"));
}

std::uint32_t CWndUI::NativeWindow() {
    if (!onX11()) return 0;
    return static_cast<std::uint32_t>(winId());
}

std::uint32_t CWndUI::ExistingNativeWindow() const {
    if (!onX11()) return 0;
    return static_cast<std::uint32_t>(internalWinId());
}

#include "player/ui/wnd_ui.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>

namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

CWndUI::CWndUI(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wndMedia"));
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    // paintEvent covers every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CWndUI::paintEvent(QPaintEvent* e) {
    QPainter painter(this);
    painter.fillRect(e->rect(), Qt::black);
}

std::uint32_t CWndUI::NativeWindow() {
    if (!onX11()) return 0;
    return static_cast<std::uint32_t>(winId());
}

std::uint32_t CWndUI::ExistingNativeWindow() const {
    if (!onX11()) return 0;
    return static_cast<std::uint32_t>(internalWinId());
}

#include "player/ui/wnd_ui.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>

namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

CWndUI::CWndUI(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wndMedia"));
    // Only the video window is native. By default Qt makes a native widget's siblings native,
    // and theirs their parents, up to every container of the window, the caption among them;
    // the caption's presses then reach a window of its own, the top level never learns where the
    // pointer is, and the window manager, told to move the window from a stale place, makes it
    // jump. The attribute is read when a widget turns native, so it is set before this one does.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);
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

// Lumbrel, the recording player. The recording server starts it with the player's folder as
// working folder, so paths beginning with ".." reach the suite folder.
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include "common/text.h"
#include "platform/display/display.h"
#include "platform/qt_translations/qt_translations.h"
#include "player/core/language_pack.h"
#include "player/ui/browser_host.h"
#include "player/ui/main_frame_wnd.h"
#include "player/ui/player_prompt.h"

namespace {

// libvlc draws into the window's X11 child window through xcb; its Xlib outputs would need the
// whole process to be set up for threaded Xlib. Without a display it draws nowhere.
std::vector<std::string> vlcOptionsForPlatform() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) return {"--no-xlib"};
    if (platform == QLatin1String("offscreen")) return {"--vout=dummy"};
    return {};
}

// SIGTERM and SIGINT close the window as its close button does, so the settings and playlist
// files are written and every thread is joined. The handler only writes a byte.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

void closeOnSignals(QWidget& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// A player without a display, or with one that cannot be reached, has nothing to show and no one
// to show it to: it says so and ends instead of letting Qt abort.
constexpr int kExitNoDisplay = 2;

}  // namespace

int main(int argc, char** argv) {
    if (!platform::displayNamed() && !platform::platformForced(argc, argv)) {
        std::fprintf(stderr,
                     "Lumbrel: no display ($DISPLAY and $WAYLAND_DISPLAY are unset): the player "
                     "needs one; start it from a desktop, or from the server's window shown over "
                     "VNC (scripts/run.sh --vnc).\n");
        return kExitNoDisplay;
    }
    if (const auto why = platform::unreachableDisplay(argc, argv)) {
        std::fprintf(stderr,
                     "Lumbrel: %s: the player needs a display; start it from a desktop, or from "
                     "the server's window shown over VNC (scripts/run.sh --vnc).\n",
                     why->c_str());
        return kExitNoDisplay;
    }
    PrepareWebEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumbrel"));
    InstallPlayerPrompt();

    const std::wstring programDir = GetModuleDir();
    const std::wstring language = ReadCurrentLanguage();
    CLanguagePack::GetInstance()->Load(language, programDir);
    platform::useQtTranslations(language);
    {
        CMainFrameWnd window(
            PlayerSettings{QString::fromStdWString(programDir), vlcOptionsForPlatform(), nullptr});
        window.Create(
            QString::fromStdWString(CLanguagePack::GetInstance()->GetText(UIDS_SYSTEM_NAME)));
        closeOnSignals(window);
        window.show();
        app.exec();
    }
    CLanguagePack::Release();
    return 0;
}

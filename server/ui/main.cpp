// Tessly, the recording server.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "platform/display/display.h"
#include "platform/process/process.h"
#include "server/ui/tessly_app.h"

int main(int argc, char** argv) {
    // Before anything opens a descriptor: each recorded channel holds about two.
    platform::raiseOpenFileLimit();
    // A recording server mostly runs where nobody sits: without a display it records all the
    // same, under Qt's offscreen platform, instead of aborting before its first line. The platform
    // goes in as an argument, not the environment, so the player it starts does not inherit it.
    // A display that is named but does not answer (an SSH session whose X forwarding is gone)
    // is as good as none: Qt would abort on it.
    std::vector<char*> args(argv, argv + argc + 1);
    int qtArgc = argc;
    std::optional<std::string> why;
    if (!platform::displayNamed() && !platform::platformForced(argc, argv)) {
        why = "no display ($DISPLAY and $WAYLAND_DISPLAY are unset)";
    } else {
        why = platform::unreachableDisplay(argc, argv);
    }
    if (why) {
        args = platform::argumentsWithOffscreen(argc, argv);
        qtArgc = argc + 2;
        std::fprintf(stderr,
                     "Tessly: %s: running under Qt's offscreen platform; recording works, the "
                     "window is shown to nobody (scripts/run.sh --vnc shows it over VNC).\n",
                     why->c_str());
    }
    InstallDisplayLossHandler();
    QApplication app(qtArgc, args.data());
    QApplication::setApplicationName(QStringLiteral("Tessly"));
    return CTesslyAppMain::Run(app);
}

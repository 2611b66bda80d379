// Lumbrel, the recording player. The recording server starts it with the player's folder as
// working folder, so paths beginning with ".." reach the suite folder.
#include <QApplication>
#include <QGuiApplication>

#include "common/text.h"
#include "player/core/language_pack.h"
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

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumbrel"));
    InstallPlayerPrompt();

    const std::wstring programDir = GetModuleDir();
    CLanguagePack::GetInstance()->Load(ReadCurrentLanguage(), programDir);
    {
        CMainFrameWnd window(
            PlayerSettings{QString::fromStdWString(programDir), vlcOptionsForPlatform(), nullptr});
        window.Create(
            QString::fromStdWString(CLanguagePack::GetInstance()->GetText(UIDS_SYSTEM_NAME)));
        window.show();
        app.exec();
    }
    CLanguagePack::Release();
    return 0;
}

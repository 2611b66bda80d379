#include "player/ui/browser_host.h"

#include <QFileInfo>
#include <QLabel>
#include <QLibrary>
#include <QOpenGLContext>
#include <QVBoxLayout>
#include <cstdio>

#include <unistd.h>

#include "platform/ini/ini_file.h"
#include "player/core/language_pack.h"
#include "player/ui/xml_wnd.h"

// Qt's own setter of the context every OpenGL context of the application shares with; exported
// by QtGui but declared only in its private headers.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

// The engine asks the application's global OpenGL share context for its format and crashes
// without one. Qt makes that context while the application is constructed when asked to
// (Qt::AA_ShareOpenGLContexts), which on an X11 display costs every start over a second and
// some 60 MB (the OpenGL driver), tabs opened or not. The engine draws in software here
// (web_view.cpp), so the context is only made as an object, never created: the engine takes that
// as no OpenGL, and no driver is loaded. It stays to the end of the process, as the engine does.
void shareOpenGLContexts() {
    if (QOpenGLContext::globalShareContext()) return;
    auto* context = new QOpenGLContext;
    context->setFormat(QSurfaceFormat::defaultFormat());
    qt_gl_set_global_share_context(context);
}

// The engine module, loaded at most once per process and never unloaded: Chromium's threads
// and the application's hold on its objects outlive any one view.
CreateWebViewFunction loadEngine(const QString& programDir, QString* error) {
    static QLibrary* module = nullptr;
    static CreateWebViewFunction create = nullptr;
    if (create) return create;
    shareOpenGLContexts();
    if (!module) module = new QLibrary(programDir + QLatin1String(kWebModuleFile));
    create = reinterpret_cast<CreateWebViewFunction>(module->resolve(kCreateWebViewSymbol));
    if (!create) *error = module->errorString();
    return create;
}

// The pack's path is in Windows form, as the language list names it.
QString currentPackName() {
    QString path = QString::fromStdWString(CLanguagePack::GetInstance()->PackPath());
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QFileInfo(path).completeBaseName();
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Chromium frees some of its own objects through a base of another size, which AddressSanitizer
// would stop a sanitized build at when a tab opens; the rest of its checks stay on.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif

void PrepareWebEngine() {
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
}

QString LocalWebPage(const QString& programDir, const char* page) {
    const QString web = programDir + QLatin1String(kWebFolder);
    const QString pack = currentPackName();
    // A file name without its extension holds no separator, but may still be a dot or two.
    if (!pack.isEmpty() && pack != QLatin1String(".") && pack != QLatin1String("..")) {
        const QString path = web + pack + QLatin1Char('/') + QLatin1String(page);
        if (QFileInfo::exists(path)) return path;
    }
    return web + QLatin1String(kDefaultWebLanguage) + QLatin1Char('/') + QLatin1String(page);
}

QUrl BrowserTabAddress(const QString& programDir, int index) {
    const std::wstring listFile = programDir.toStdWString() + kPackListFile;
    const QString setting =
        QString::fromStdWString(platform::iniReadString(listFile, kBrowserSection,
                                                        kBrowserKeys[static_cast<size_t>(index)]))
            .trimmed();
    if (setting.isEmpty()) {
        return QUrl::fromLocalFile(
            LocalWebPage(programDir, kBrowserPages[static_cast<size_t>(index)]));
    }
    // An address with a scheme stands as written; a path is taken from the program folder.
    return QUrl::fromUserInput(setting, programDir, QUrl::AssumeLocalFile);
}

CBrowserHost::CBrowserHost(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

QString CBrowserHost::LocationURL() const {
    if (!m_view) return {};
    const QUrl shown = m_view->property("url").toUrl();
    return (shown.isEmpty() ? m_requested : shown).toString();
}

bool CBrowserHost::Navigate(const QUrl& url, const QString& programDir) {
    if (!m_view) {
        QString error;
        const CreateWebViewFunction create = loadEngine(programDir, &error);
        if (!create) {
            std::fprintf(stderr, "Lumbrel: no web engine: %s\n", error.toLocal8Bit().constData());
            if (!findChild<QLabel*>()) {
                auto* label = new QLabel(error, this);
                label->setAlignment(Qt::AlignCenter);
                label->setWordWrap(true);
                layout()->addWidget(label);
            }
            return false;
        }
        m_view = create(this, LocalWebPage(programDir, kBrowserErrorPage));
        layout()->addWidget(m_view);
    }
    m_requested = url;
    m_view->setProperty("url", url);
    return true;
}

void OpenBrowserTab(const CXMLWnd& window, int index) {
    if (index < 0 || index >= kBrowserTabCount) return;
    auto* host = window.FindControl<CBrowserHost>(kBrowserHosts[static_cast<size_t>(index)]);
    if (!host || !host->LocationURL().isEmpty()) return;
    host->Navigate(BrowserTabAddress(window.ProgramDir(), index), window.ProgramDir());
}

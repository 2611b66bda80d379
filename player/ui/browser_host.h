// The player's four browser tabs. The page of each tab holds a browser host (ActiveXLib,
// ActiveXFind, ActiveXMine, ActiveXCloud): an empty control until its tab is first shown, when it
// makes its web view and opens the tab's address, once.
//
// The web engine (Qt WebEngine, Chromium) adds some 30 MB and a quarter of a second to a start
// merely by being linked, and far more once it runs. So it lives in a module of its own,
// lumbrel_web.so beside the program (web_view.cpp), loaded when the first tab is opened: a player
// whose tabs stay closed never maps it. The module stays loaded until the process ends.
//
// Addresses: section BROWSER of the player's language list (program folder +
// config/lang/language.ini), keys LIB, FIND, MINE and CLOUD; an empty or missing key gives the
// local page web/<pack>/<page>.html, where <pack> is the current pack file's name without its
// extension (english_us), or english_us when that folder lacks the page.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <array>

class CXMLWnd;

inline constexpr int kBrowserTabCount = 4;
inline constexpr std::array<const char*, kBrowserTabCount> kBrowserHosts = {
    "ActiveXLib", "ActiveXFind", "ActiveXMine", "ActiveXCloud"};
inline constexpr wchar_t kBrowserSection[] = L"BROWSER";
inline constexpr std::array<const wchar_t*, kBrowserTabCount> kBrowserKeys = {L"LIB", L"FIND",
                                                                              L"MINE", L"CLOUD"};
inline constexpr std::array<const char*, kBrowserTabCount> kBrowserPages = {
    "lib.html", "find.html", "mine.html", "cloud.html"};
// Shown in place of a page that failed to load; "@ADDRESS@" and "@REASON@" are filled in.
inline constexpr char kBrowserErrorPage[] = "error.html";
inline constexpr char kWebFolder[] = "web/";
inline constexpr char kDefaultWebLanguage[] = "english_us";
inline constexpr char kWebModuleFile[] = "lumbrel_web.so";

// The module's one entry: a web view (a QWebEngineView, navigated through its "url" property)
// that shows errorPage filled in when a load fails.
using CreateWebViewFunction = QWidget* (*)(QWidget* parent, const QString& errorPage);
inline constexpr char kCreateWebViewSymbol[] = "LumbrelCreateWebView";

// Before QApplication: Chromium refuses to start as root with its sandbox on, so for root alone
// the sandbox is switched off (unless the environment already says). Under any other user it
// stays on.
void PrepareWebEngine();

// The local page of the current language under the program folder.
QString LocalWebPage(const QString& programDir, const char* page);

// The address of browser tab index (0 to 3, in the order of kBrowserHosts).
QUrl BrowserTabAddress(const QString& programDir, int index);

class CBrowserHost : public QWidget {
    Q_OBJECT

public:
    explicit CBrowserHost(QWidget* parent = nullptr);

    // The address shown or being opened; empty while the host has no view.
    QString LocationURL() const;
    // Opens url, making the view first when there is none (the engine is loaded from
    // programDir). False, with the reason shown in the host, when the engine cannot be loaded.
    bool Navigate(const QUrl& url, const QString& programDir);
    // The web view; none until the first navigation.
    QWidget* View() const { return m_view; }

private:
    QWidget* m_view = nullptr;
    QUrl m_requested;
};

// A browser tab was selected: its host navigates to the tab's address unless it holds one.
void OpenBrowserTab(const CXMLWnd& window, int index);

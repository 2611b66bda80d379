// The browser tabs under the offscreen platform: the main window in a suite laid out in a
// temporary folder, with the shipped skin, packs and pages and the web engine module beside the
// program, as it is installed. Web traffic goes only to a loopback server of the test.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEngineView>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "player/core/language_pack.h"
#include "player/ui/browser_host.h"
#include "player/ui/main_frame_wnd.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/wait.h"

namespace fs = std::filesystem;

// Readable texts in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }
QT_END_NAMESPACE

namespace {

// Chromium starts its processes on first use; a busy machine may take its time.
constexpr auto kEventually = testsupport::kProgramLimit;

QApplication* g_app = nullptr;

QApplication& app() {
    static int argc = 1;
    static char name[] = "lumbrel_browser_test";
    static char* argv[] = {name, nullptr};
    if (!g_app) {
        PrepareWebEngine();
        g_app = new QApplication(argc, argv);
    }
    return *g_app;
}

// Ends the application after the last test: Chromium's threads end with it, before the leak check
// at exit stops every thread of the process to scan their stacks (its tracer was seen to crash on
// Chromium's threads still running there).
class EndTheApplication : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_app;
        g_app = nullptr;
    }
};
const auto* const kEndTheApplication = ::testing::AddGlobalTestEnvironment(new EndTheApplication);

// Waits until the condition holds, running the event loop between looks.
template <typename Condition>
bool eventually(Condition condition) {
    return testsupport::eventually(
        [&] {
            if (condition()) return true;
            QTest::qWait(20);
            return false;
        },
        kEventually);
}

// Answers every request with one small page, and keeps the request lines it saw.
class PageServer {
public:
    explicit PageServer(QByteArray page, quint16 port = 0) : page_(std::move(page)) {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
        });
        server_.listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return server_.serverPort(); }
    const QStringList& requests() const { return requests_; }

private:
    void serve(QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray& request = pending_[socket];
            request += socket->readAll();
            if (!request.contains("\r\n\r\n")) return;
            requests_ << QString::fromLatin1(request.left(request.indexOf("\r\n")));
            pending_.remove(socket);
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Connection: close\r\nContent-Length: " +
                QByteArray::number(page_.size()) + "\r\n\r\n" + page_);
            socket->disconnectFromHost();
        });
    }

    QByteArray page_;
    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QStringList requests_;
};

// A loopback port that refuses connections: one just given back by a listener.
quint16 refusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

class BrowserTabsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        program_ = suite_.path() / "Lumbrel";
        fs::create_directories(program_);
        for (const char* folder : {"skin", "config", "web"}) {
            fs::copy(fs::path(VELMO_PLAYER_DATA_DIR) / folder, program_ / folder,
                     fs::copy_options::recursive);
        }
        fs::create_symlink(WEB_MODULE, program_ / kWebModuleFile);
        platform::setSuiteDir(suite_.path());
        oldDir_ = fs::current_path();
        fs::current_path(program_);
        // The suite has no local configuration database: its message is answered here.
        platform::setPrompt(prompt_);
        useLanguage(L"English");
    }
    void TearDown() override {
        window_.reset();
        CLanguagePack::Release();
        platform::setPrompt(nullptr);
        fs::current_path(oldDir_);
        platform::setSuiteDir({});
    }

    QString programDir() const { return QString::fromStdString(program_.string() + "/"); }
    void useLanguage(const wchar_t* name) {
        CLanguagePack::Release();
        CLanguagePack::GetInstance()->Load(name, programDir().toStdWString());
    }
    void setSetting(const wchar_t* section, const wchar_t* key, const QString& value) {
        ASSERT_TRUE(platform::iniWriteString((program_ / "config/lang/language.ini").wstring(),
                                             section, key, value.toStdWString()));
    }

    CMainFrameWnd& open() {
        window_ = std::make_unique<CMainFrameWnd>(
            PlayerSettings{programDir(), {"--aout=dummy", "--vout=dummy", "--quiet"}, nullptr});
        EXPECT_TRUE(window_->Create(QStringLiteral("Lumbrel")));
        window_->show();
        return *window_;
    }
    void select(const char* tab) {
        auto* option = window_->FindControl<QAbstractButton>(tab);
        ASSERT_NE(option, nullptr) << tab;
        option->click();
    }
    CBrowserHost* host(const char* name) { return window_->FindControl<CBrowserHost>(name); }
    QWebEngineView* view(const char* hostName) {
        CBrowserHost* h = host(hostName);
        return h ? qobject_cast<QWebEngineView*>(h->View()) : nullptr;
    }
    // Selects the tab and waits for its view's first load to end; the spy counts its starts.
    std::unique_ptr<QSignalSpy> selectAndLoad(const char* tab, const char* hostName,
                                              bool expectOk = true) {
        select(tab);
        QWebEngineView* v = view(hostName);
        EXPECT_NE(v, nullptr) << hostName;
        if (!v) return nullptr;
        auto starts = std::make_unique<QSignalSpy>(v, &QWebEngineView::loadStarted);
        QSignalSpy finished(v, &QWebEngineView::loadFinished);
        EXPECT_TRUE(eventually([&] { return !finished.isEmpty(); })) << hostName;
        if (!finished.isEmpty()) {
            EXPECT_EQ(finished.first().first().toBool(), expectOk);
        }
        return starts;
    }
    QString pageText(QWebEngineView* v) {
        QString text;
        bool done = false;
        v->page()->toPlainText([&](const QString& t) {
            text = t;
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done; }));
        return text;
    }

    // The value of a script run on the page, as text.
    QString evaluate(QWebEngineView* v, const QString& script) {
        QString result;
        bool done = false;
        v->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value.toString();
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done; }));
        return result;
    }

    testsupport::TempDir suite_;
    fs::path program_;
    fs::path oldDir_;
    std::shared_ptr<platform::ScriptedPrompt> prompt_ =
        std::make_shared<platform::ScriptedPrompt>();
    std::unique_ptr<CMainFrameWnd> window_;
};

TEST_F(BrowserTabsTest, no_view_exists_before_a_browser_tab_is_selected) {
    open();
    for (const char* name : kBrowserHosts) {
        ASSERT_NE(host(name), nullptr) << name;
        EXPECT_EQ(host(name)->View(), nullptr) << name;
        EXPECT_TRUE(host(name)->LocationURL().isEmpty()) << name;
    }
}

TEST_F(BrowserTabsTest, selecting_tablib_makes_its_view_and_loads_the_local_page) {
    open();
    const auto starts = selectAndLoad("tabLib", "ActiveXLib");
    ASSERT_NE(starts, nullptr);
    QWebEngineView* lib = view("ActiveXLib");
    EXPECT_EQ(lib->title(), QStringLiteral("Recordings"));
    EXPECT_EQ(lib->url(),
              QUrl::fromLocalFile(programDir() + QStringLiteral("web/english_us/lib.html")));
    EXPECT_TRUE(pageText(lib).contains(QStringLiteral("RecordFiles")));
    for (const char* other : {"ActiveXFind", "ActiveXMine", "ActiveXCloud"}) {
        EXPECT_EQ(host(other)->View(), nullptr) << other;
    }
}

TEST_F(BrowserTabsTest, a_tab_selected_again_is_never_navigated_again) {
    open();
    const auto libStarts = selectAndLoad("tabLib", "ActiveXLib");
    ASSERT_NE(libStarts, nullptr);
    const qsizetype libFirst = libStarts->size();
    QWebEngineView* lib = view("ActiveXLib");
    select("tabLib");
    const auto findStarts = selectAndLoad("tabFind", "ActiveXFind");
    ASSERT_NE(findStarts, nullptr);
    const qsizetype findFirst = findStarts->size();
    select("tabPlay");
    select("tabLib");
    select("tabFind");
    select("tabLib");
    // The load of another tab gives the engine time to start anything the selections asked for.
    const auto mineStarts = selectAndLoad("tabMine", "ActiveXMine");
    ASSERT_NE(mineStarts, nullptr);
    EXPECT_EQ(view("ActiveXLib"), lib);
    EXPECT_EQ(libStarts->size(), libFirst);
    EXPECT_EQ(findStarts->size(), findFirst);
    EXPECT_EQ(lib->title(), QStringLiteral("Recordings"));
    EXPECT_EQ(host("ActiveXCloud")->View(), nullptr);
}

TEST_F(BrowserTabsTest, local_pages_follow_the_current_language) {
    setSetting(L"LANGUAGE_PACK", L"Klingon", QStringLiteral("klingon_kl.ini"));
    struct Case {
        const wchar_t* language;
        const char* libTitle;
        const char* cloudTitle;
    };
    const Case cases[] = {
        {L"English", "Recordings", "Browser tabs"},
        {L"Chinese", "录像文件", "浏览器标签页"},
        {L"Russian", "Записи", "Вкладки браузера"},
        {L"Portuguese", "Gravações", "Separadores do navegador"},
        // A pack without pages of its own shows the English ones.
        {L"Klingon", "Recordings", "Browser tabs"},
    };
    for (const Case& c : cases) {
        useLanguage(c.language);
        open();
        selectAndLoad("tabLib", "ActiveXLib");
        selectAndLoad("tabCloud", "ActiveXCloud");
        EXPECT_EQ(view("ActiveXLib")->title(), QString::fromUtf8(c.libTitle));
        EXPECT_EQ(view("ActiveXCloud")->title(), QString::fromUtf8(c.cloudTitle));
        window_.reset();
    }
}

TEST_F(BrowserTabsTest, an_address_from_the_settings_is_opened) {
    PageServer portal("<html><head><title>Site portal</title></head><body>cameras</body></html>");
    ASSERT_NE(portal.port(), 0);
    const QString address = QStringLiteral("http://127.0.0.1:%1/portal/").arg(portal.port());
    setSetting(kBrowserSection, L"FIND", address);
    open();
    ASSERT_NE(selectAndLoad("tabFind", "ActiveXFind"), nullptr);
    EXPECT_EQ(view("ActiveXFind")->title(), QStringLiteral("Site portal"));
    EXPECT_EQ(host("ActiveXFind")->LocationURL(), address);
    ASSERT_FALSE(portal.requests().isEmpty());
    EXPECT_EQ(portal.requests().first(), QStringLiteral("GET /portal/ HTTP/1.1"));
    // The other tabs keep their local pages.
    ASSERT_NE(selectAndLoad("tabLib", "ActiveXLib"), nullptr);
    EXPECT_EQ(view("ActiveXLib")->title(), QStringLiteral("Recordings"));
}

TEST_F(BrowserTabsTest, a_refused_address_shows_our_error_page_once) {
    const QString address = QStringLiteral("http://127.0.0.1:%1/portal/").arg(refusedPort());
    setSetting(kBrowserSection, L"LIB", address);
    useLanguage(L"Russian");
    open();
    const auto starts = selectAndLoad("tabLib", "ActiveXLib", false);
    ASSERT_NE(starts, nullptr);
    QWebEngineView* lib = view("ActiveXLib");
    QString text;
    ASSERT_TRUE(eventually([&] { return (text = pageText(lib)).contains(address); }))
        << text.toStdString();
    EXPECT_EQ(lib->title(), QStringLiteral("Страница недоступна"));
    EXPECT_TRUE(text.contains(QStringLiteral("ERR_CONNECTION_REFUSED"))) << text.toStdString();
    // The error page is shown once and nothing is tried again.
    const qsizetype shown = starts->size();
    ASSERT_NE(selectAndLoad("tabMine", "ActiveXMine"), nullptr);
    EXPECT_EQ(starts->size(), shown);
    EXPECT_EQ(lib->title(), QStringLiteral("Страница недоступна"));
}

TEST_F(BrowserTabsTest, the_error_page_tries_again_when_asked) {
    const quint16 port = refusedPort();
    const QString address = QStringLiteral("http://127.0.0.1:%1/portal/").arg(port);
    setSetting(kBrowserSection, L"LIB", address);
    open();
    ASSERT_NE(selectAndLoad("tabLib", "ActiveXLib", false), nullptr);
    QWebEngineView* lib = view("ActiveXLib");
    ASSERT_TRUE(eventually([&] { return pageText(lib).contains(address); }));
    // The link reads as the dark sheet's button, not in the engine's blue (#0000ee) on the dark
    // page.
    const auto style = [&](const char* property) {
        return evaluate(lib, QStringLiteral("getComputedStyle(document.querySelector('a.retry'))."
                                            "%1")
                                 .arg(QLatin1String(property)));
    };
    EXPECT_EQ(style("color"), QStringLiteral("rgb(224, 222, 227)"));
    EXPECT_EQ(style("backgroundColor"), QStringLiteral("rgb(43, 45, 52)"));
    // The server is there now; the user follows the page's link.
    PageServer portal("<html><head><title>Site portal</title></head><body>cameras</body></html>",
                      port);
    ASSERT_EQ(portal.port(), port);
    lib->page()->runJavaScript(QStringLiteral("document.querySelector('a.retry').click()"));
    EXPECT_TRUE(eventually([&] { return lib->title() == QStringLiteral("Site portal"); }))
        << lib->title().toStdString();
    ASSERT_FALSE(portal.requests().isEmpty());
    EXPECT_EQ(portal.requests().first(), QStringLiteral("GET /portal/ HTTP/1.1"));
}

// The pages are program files: every one exists for every pack of the language list, and none
// sends the player to the network.
TEST(ShippedPages, every_page_exists_in_each_language_and_names_no_outside_address) {
    const fs::path data = VELMO_PLAYER_DATA_DIR;
    const std::wstring list = (data / "config/lang/language.ini").wstring();
    const std::vector<std::wstring> languages = platform::iniKeys(list, L"LANGUAGE_PACK");
    ASSERT_EQ(languages.size(), 4u);
    std::vector<fs::path> files = {data / "web/style.css"};
    std::vector<const char*> pages(kBrowserPages.begin(), kBrowserPages.end());
    pages.push_back(kBrowserErrorPage);
    for (const std::wstring& language : languages) {
        const fs::path pack = platform::iniReadString(list, L"LANGUAGE_PACK", language);
        for (const char* page : pages) files.push_back(data / "web" / pack.stem() / page);
    }
    // Any address naming a host that is not loopback (a scheme alone, as in "http://", names
    // none).
    const QRegularExpression address(QStringLiteral(R"(([a-z][a-z0-9+.-]*:)?//([^/\s"'<>:]*))"),
                                     QRegularExpression::CaseInsensitiveOption);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in.good());
        const QString text = QString::fromStdString(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        for (auto it = address.globalMatch(text); it.hasNext();) {
            const QString host = it.next().captured(2);
            EXPECT_TRUE(host.isEmpty() || host == QLatin1String("127.0.0.1") ||
                        host == QLatin1String("localhost"))
                << host.toStdString();
        }
        if (file.extension() == ".html") {
            EXPECT_TRUE(text.contains(QStringLiteral("<title>")));
            EXPECT_TRUE(text.contains(QStringLiteral("href=\"../style.css\"")));
        }
        if (file.filename() == kBrowserErrorPage) {
            EXPECT_TRUE(text.contains(QStringLiteral("@ADDRESS@")));
            EXPECT_TRUE(text.contains(QStringLiteral("@REASON@")));
            EXPECT_TRUE(text.contains(QStringLiteral("href=\"@RETRY@\"")));
        }
    }
}

}  // namespace

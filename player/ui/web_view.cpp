// The web engine module lumbrel_web.so: the one place that links Qt WebEngine. The browser host
// (browser_host.h) loads it when the first browser tab is opened and makes its views through
// LumbrelCreateWebView.
#include <QFile>
#include <QQuickWindow>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <type_traits>

#include "player/ui/browser_host.h"

namespace {

// The error page template is ours and small; anything larger is not it.
constexpr qint64 kMaxErrorPageBytes = 64 * 1024;

// The error page is local content, which the engine keeps from reaching remote addresses: its
// link to try again is followed here, as a load of the view's own.
class RetryPage : public QWebEnginePage {
public:
    explicit RetryPage(QObject* parent) : QWebEnginePage(parent) {}

    // The address the error page shown now offers to try again; none once it is left.
    void setRetryAddress(QUrl address) { m_retry = std::move(address); }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (isMainFrame && type == NavigationTypeLinkClicked && !m_retry.isEmpty() &&
            url == m_retry) {
            m_retry.clear();
            QMetaObject::invokeMethod(
                this, [this, url] { load(url); }, Qt::QueuedConnection);
            return false;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

private:
    QUrl m_retry;
};

class WebView : public QWebEngineView {
public:
    WebView(QWidget* parent, QString errorPage)
        : QWebEngineView(parent), m_page(new RetryPage(this)), m_errorPage(std::move(errorPage)) {
        setPage(m_page);
        // Our page tells of a failed load, in the player's language, instead of Chromium's.
        settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        connect(page(), &QWebEnginePage::loadingChanged, this,
                [this](const QWebEngineLoadingInfo& info) { onLoading(info); });
    }

private:
    void onLoading(const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
        // The end of the error page's own load: whatever became of it, it is not retried, so
        // nothing loads in a loop.
        if (m_loadingError) {
            m_loadingError = false;
            return;
        }
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
        m_loadingError = true;
        // Not from inside the engine's own notice.
        QMetaObject::invokeMethod(
            this, [this, url = info.url(), reason = info.errorString()] { showError(url, reason); },
            Qt::QueuedConnection);
    }

    void showError(const QUrl& address, const QString& reason) {
        QFile file(m_errorPage);
        QString html;
        if (file.size() <= kMaxErrorPageBytes && file.open(QIODevice::ReadOnly)) {
            html = QString::fromUtf8(file.readAll());
        }
        if (html.isEmpty()) html = QStringLiteral("<p>@ADDRESS@</p><p>@REASON@</p>");
        html.replace(QLatin1String("@ADDRESS@"), address.toDisplayString().toHtmlEscaped());
        html.replace(QLatin1String("@REASON@"), reason.toHtmlEscaped());
        // The page's way to try again is a plain link to the address: the user's click is a new
        // load, and the page comes back only should that one fail too.
        const bool linkable = address.isValid() &&
                              (address.scheme() == QLatin1String("http") ||
                               address.scheme() == QLatin1String("https") || address.isLocalFile());
        html.replace(QLatin1String("@RETRY@"),
                     linkable ? QString::fromLatin1(address.toEncoded()).toHtmlEscaped()
                              : QStringLiteral("#"));
        m_page->setRetryAddress(linkable ? address : QUrl());
        setHtml(html, QUrl::fromLocalFile(m_errorPage));
    }

    RetryPage* m_page;
    QString m_errorPage;
    bool m_loadingError = false;
};

}  // namespace

extern "C" Q_DECL_EXPORT QWidget* LumbrelCreateWebView(QWidget* parent, const QString& errorPage) {
    static_assert(std::is_same_v<decltype(&LumbrelCreateWebView), CreateWebViewFunction>);
    // Before the first view. Composed through OpenGL, a view turns the player's window into an
    // OpenGL surface, and on X11 the rest of the window then stopped being drawn; our pages and a
    // site's portal need no GPU, and software loads no OpenGL driver.
    [[maybe_unused]] static const bool software = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    return new WebView(parent, errorPage);
}

#include "server/ui/control_port_watch.h"

#include <utility>
#include <vector>

#include <QSocketNotifier>
#include <QTimer>

#include "platform/clock/clock.h"

namespace {

// A notifier may not be destroyed inside its own signal: it is switched off at once and deleted
// from the event loop.
void retire(std::unique_ptr<QSocketNotifier> notifier) {
    if (!notifier) return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

}  // namespace

ControlPortWatch::ControlPortWatch(std::function<void()> onAccept,
                                   std::function<void(int fd)> onData)
    : m_onAccept(std::move(onAccept)), m_onData(std::move(onData)) {}

ControlPortWatch::~ControlPortWatch() { Close(); }

ControlPort::ListenResult ControlPortWatch::Listen(const std::string& address, int& port,
                                                   const std::wstring& langIni) {
    Close();
    const auto result = m_port.Listen(address, port, langIni);
    if (result != ControlPort::ListenResult::listening) return result;
    m_listenNotifier = std::make_unique<QSocketNotifier>(m_port.ListenFd(), QSocketNotifier::Read);
    QObject::connect(m_listenNotifier.get(), &QSocketNotifier::activated, m_listenNotifier.get(),
                     [this] { m_onAccept(); });
    resume();  // sets the notifiers' state without changing the pause count
    m_idleTimer = std::make_unique<QTimer>();
    m_idleTimer->setInterval(static_cast<int>(platform::scaled(kControlIdleSweep).count()));
    QObject::connect(m_idleTimer.get(), &QTimer::timeout, m_idleTimer.get(),
                     [this] { closeIdle(); });
    m_idleTimer->start();
    return result;
}

void ControlPortWatch::Close() {
    m_idleTimer.reset();
    retire(std::move(m_listenNotifier));
    for (auto& [fd, notifier] : m_connNotifiers) retire(std::move(notifier));
    m_connNotifiers.clear();
    m_port.Close();
}

void ControlPortWatch::AcceptPending() {
    // Bounded, so that clients that reconnect as fast as they are closed cannot keep the window's
    // thread from reading the connections it took.
    const auto grace = platform::scaled(kControlFreshGrace);
    for (std::size_t taken = 0; taken < kControlMaxConnections && m_port.WantsAccept(grace);
         ++taken) {
        const ControlPort::Accepted accepted = m_port.Accept(grace);
        forget(accepted.closed);
        const int fd = accepted.fd;
        if (fd < 0) break;
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [this, fd] { m_onData(fd); });
        notifier->setEnabled(m_nPaused == 0);
        m_connNotifiers[fd] = std::move(notifier);
    }
    resume();
}

void ControlPortWatch::ServeData(int fd, const std::function<void(const ControlFrame&)>& handle) {
    if (!m_connNotifiers.contains(fd)) return;
    ControlPort::ReadResult r = m_port.Read(fd);
    if (r.closed) forget(fd);
    // Paused only while commands run: a notifier switched off and on again loses the readiness
    // the event loop saw, so pausing around every read served only the first of several ready
    // connections, and one that poured junk kept a client's command unread.
    if (!r.frames.empty()) {
        pause();
        for (const ControlFrame& frame : r.frames) {
            handle(frame);
            // The window may have closed the port from a message box's loop.
            if (!m_port.IsListening()) break;
        }
        --m_nPaused;
    }
    resume();
}

void ControlPortWatch::closeIdle() {
    // While a command runs nothing is read, so no connection can be judged idle.
    if (m_nPaused > 0) return;
    const auto closed =
        m_port.CloseIdle(std::chrono::steady_clock::now(), platform::scaled(kControlIdleLimit));
    for (const int fd : closed) forget(fd);
    // A connection taken or with bytes unread a second ago may since have become one to make
    // room with.
    resume();
}

void ControlPortWatch::forget(int fd) {
    const auto it = m_connNotifiers.find(fd);
    if (it == m_connNotifiers.end()) return;
    retire(std::move(it->second));
    m_connNotifiers.erase(it);
}

void ControlPortWatch::pause() {
    ++m_nPaused;
    if (m_listenNotifier) m_listenNotifier->setEnabled(false);
    for (auto& [fd, notifier] : m_connNotifiers) notifier->setEnabled(false);
}

void ControlPortWatch::resume() {
    if (m_nPaused > 0) return;
    if (m_listenNotifier) {
        m_listenNotifier->setEnabled(m_port.WantsAccept(platform::scaled(kControlFreshGrace)));
    }
    for (auto& [fd, notifier] : m_connNotifiers) notifier->setEnabled(true);
}

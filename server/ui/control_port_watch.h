// Serves the control port on the main window's thread: a socket notifier on the listener and one
// on each connection stand in for the window's socket messages.
//
// The listener is watched only while a connection may still be taken: below the limit, or at it
// while an idle connection can be closed to make room for a waiting client (one that may hold a
// command, or whose client connected less than kControlFreshGrace ago, is never closed), so a
// waiting client costs no wake-ups while nothing can be done; the idle sweep looks again once a
// second. While
// one command runs every notifier is paused: a message box's nested event loop then cannot deliver
// a second command into the middle of the first. Connections that bring no command are closed after
// kControlIdleLimit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/core/control_port.h"

class QSocketNotifier;
class QTimer;

class ControlPortWatch {
public:
    // onAccept runs when the listener has a connection waiting (WM_SOCKET_ACCEPT), onData when a
    // connection is readable or closed (WM_SOCKET_DATA); both on the thread that made this object.
    ControlPortWatch(std::function<void()> onAccept, std::function<void(int fd)> onData);
    ~ControlPortWatch();
    ControlPortWatch(const ControlPortWatch&) = delete;
    ControlPortWatch& operator=(const ControlPortWatch&) = delete;

    ControlPort::ListenResult Listen(const std::string& address, int& port,
                                     const std::wstring& langIni);
    // Closes the listener and every connection.
    void Close();
    bool IsListening() const { return m_port.IsListening(); }
    int ListenFd() const { return m_port.ListenFd(); }
    std::size_t ConnectionCount() const { return m_port.ConnectionCount(); }
    const ControlPort& Port() const { return m_port; }

    // Takes the waiting connections, closing idle ones at the limit to make room, and watches
    // each.
    void AcceptPending();
    // Reads the connection once and hands each whole command to handle, with every notifier
    // paused; forgets the connection when it closed.
    void ServeData(int fd, const std::function<void(const ControlFrame&)>& handle);

private:
    void pause();
    void resume();
    void closeIdle();
    void forget(int fd);  // stops watching a connection the port closed

    std::function<void()> m_onAccept;
    std::function<void(int)> m_onData;
    ControlPort m_port;
    std::unique_ptr<QSocketNotifier> m_listenNotifier;
    std::map<int, std::unique_ptr<QSocketNotifier>> m_connNotifiers;
    std::unique_ptr<QTimer> m_idleTimer;
    int m_nPaused = 0;
};

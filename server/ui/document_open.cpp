#include "server/ui/document_open.h"

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/process.h"
#include "server/write_log.h"

namespace {

constexpr char kOpener[] = "/usr/bin/xdg-open";

// The end of the opener, read once it has ended; it is reaped here.
void reportEnd(pid_t pid, const std::string& path) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status)) {
        WriteLogAlways("open document failed, %s exit %d: %s", kOpener, WEXITSTATUS(status),
                 path.c_str());
    } else {
        WriteLogAlways("open document failed, %s ended by signal %d: %s", kOpener,
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0, path.c_str());
    }
}

}  // namespace

void OpenDocumentWatched(const std::string& nativePath, QObject* owner) {
    const pid_t pid = platform::startChildProcess(kOpener, {nativePath}, "");
    if (pid < 0) {
        WriteLogAlways("open document failed, %s not started: %s", kOpener, nativePath.c_str());
        return;
    }
    // A process descriptor turns readable when the process ends, so the GUI thread learns of it
    // without waiting or polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        WriteLogAlways("open document: the end of %s cannot be watched: %s", kOpener,
                 nativePath.c_str());
        return;
    }
    auto* watch = new QSocketNotifier(pidfd, QSocketNotifier::Read, owner);
    QObject::connect(watch, &QSocketNotifier::activated, watch, [watch, pid, pidfd, nativePath] {
        watch->setEnabled(false);
        reportEnd(pid, nativePath);
        ::close(pidfd);
        watch->deleteLater();
    });
}

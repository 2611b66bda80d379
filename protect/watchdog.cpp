#include "protect/watchdog.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "protect/watch_log.h"
#include "server/flag_file.h"

namespace protect {
namespace {

using Clock = std::chrono::steady_clock;

// Without pidfds the watchdog looks this often whether the server still runs.
constexpr std::chrono::milliseconds kAlivePoll{200};
// How often the flag is read while the server runs: the server's "0" of its start-up hand-shake
// stands for 5 s before its "1", so a read every second sees it.
constexpr std::chrono::milliseconds kFlagPoll{1000};

// The arguments and working folder of a running server, to start the next one alike.
struct ServerStart {
    std::vector<std::string> args;
    std::string workDir;  // empty: the watchdog's own, which it got from the server
};

ServerStart startOf(pid_t pid, ServerStart known) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(cmdline), {}};
    if (!all.empty()) {
        known.args.clear();
        std::size_t pos = all.find('\0');  // argv[0] is replaced by the program's path
        while (pos != std::string::npos && pos + 1 < all.size()) {
            const std::size_t next = all.find('\0', pos + 1);
            known.args.push_back(all.substr(pos + 1, next - pos - 1));
            pos = next;
        }
    }
    char cwd[PATH_MAX];
    const ssize_t n = ::readlink((proc + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
    if (n > 0) known.workDir.assign(cwd, static_cast<std::size_t>(n));
    return known;
}

struct Ending {
    std::string text;
    bool exitedWithZero = false;  // only ever seen for the watchdog's own children
};

Ending describe(int status) {
    if (WIFEXITED(status)) {
        return {"exited with status " + std::to_string(WEXITSTATUS(status)),
                WEXITSTATUS(status) == 0};
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = "killed by signal " + std::to_string(sig);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) text += ", core dumped";
        return {text, false};
    }
    return {"ended", false};
}

// Blocks until the process ends, calling tick about every kFlagPoll; says how it ended, as far
// as the watchdog can see it.
Ending waitForEnd(pid_t pid, bool isChild, const std::function<void()>& tick) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        for (;;) {
            const int r = ::poll(&fd, 1, static_cast<int>(kFlagPoll.count()));
            if (r > 0 || (r < 0 && errno != EINTR)) break;
            if (r == 0) tick();
        }
        ::close(pidfd);
    } else {
        auto nextTick = Clock::now() + kFlagPoll;
        for (;;) {
            if (isChild) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) return describe(status);
            } else if (::kill(pid, 0) != 0 && errno != EPERM) {
                break;
            }
            std::this_thread::sleep_for(kAlivePoll);
            if (Clock::now() >= nextTick) {
                tick();
                nextTick = Clock::now() + kFlagPoll;
            }
        }
    }
    if (isChild) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return {"ended", false};
        }
        return describe(status);
    }
    return {"ended (exit status unseen: the watchdog is not its parent)", false};
}

bool parseCount(const std::string& text, long long& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && out > 0;
}

// Which write of the flag file is there: every write replaces the file, so a new write is a new
// inode, or at least a new modification time.
struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
    off_t size = -1;
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
};

FileStamp stampOf(const std::string& native) {
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim, st.st_size};
}

std::string flagText(const std::optional<int>& flag) {
    return flag ? std::to_string(*flag) : std::string("unreadable");
}

// What the watchdog knows of the server's recording, from the flag file.
class RecordingWatch {
public:
    explicit RecordingWatch(std::wstring flagPath)
        : m_flagPath(std::move(flagPath)),
          m_nativeFlag(platform::toNativePath(m_flagPath).value_or("")) {}

    // A new server runs: what the file says now was written before it started.
    void ServerStarted() {
        m_seen = false;
        m_stale = stampOf(m_nativeFlag);
    }
    // The first server, which started the watchdog: everything in the file is its own.
    void FirstServer() {
        m_seen = false;
        m_stale.reset();
    }

    // Reads the flag; true when it showed, for the first time since the server's start, that the
    // server records.
    bool Read() {
        if (m_stale) {
            if (stampOf(m_nativeFlag) == *m_stale) return false;
            m_stale.reset();
        }
        const std::optional<int> flag = ReadFlagFile(m_flagPath);
        if (!flag) return false;  // damaged: what was known stays
        if (*flag == kFlagValueRecording) {
            const bool first = !m_seen;
            m_seen = true;
            m_recording = true;
            return first;
        }
        // "0" before its first "1" is the start-up's hand-shake, or a start that found nothing
        // to record yet: what an earlier restart knew stays. After a "1", recording was stopped.
        if (*flag == kFlagValueIdle && m_seen) m_recording = false;
        return false;
    }

    bool Recording() const { return m_recording; }

private:
    std::wstring m_flagPath;
    std::string m_nativeFlag;
    std::optional<FileStamp> m_stale;
    bool m_seen = false;       // a "1" of this server was read
    bool m_recording = false;  // the server should record when it comes back
};

}  // namespace

std::optional<Limits> ParseLimits(const std::vector<std::string>& args) {
    Limits limits;
    limits.firstBackoff = platform::scaled(limits.firstBackoff);
    limits.maxBackoff = platform::scaled(limits.maxBackoff);
    limits.window = platform::scaled(limits.window);
    limits.steadyRun = platform::scaled(limits.steadyRun);
    for (std::size_t i = 0; i < args.size(); i += 2) {
        long long value = 0;
        if (i + 1 >= args.size() || !parseCount(args[i + 1], value)) return std::nullopt;
        if (args[i] == "--first-backoff-ms") {
            limits.firstBackoff = std::chrono::milliseconds(value);
        } else if (args[i] == "--max-backoff-ms") {
            limits.maxBackoff = std::chrono::milliseconds(value);
        } else if (args[i] == "--max-restarts" && value <= INT_MAX) {
            limits.maxRestarts = static_cast<int>(value);
        } else if (args[i] == "--window-s") {
            limits.window = std::chrono::seconds(value);
        } else if (args[i] == "--steady-run-ms") {
            limits.steadyRun = std::chrono::milliseconds(value);
        } else {
            return std::nullopt;
        }
    }
    return limits;
}

std::chrono::milliseconds Backoff(const Limits& limits, int steps) {
    auto pause = limits.firstBackoff;
    for (int i = 0; i < steps && pause < limits.maxBackoff; ++i) pause *= 2;
    return std::min(pause, limits.maxBackoff);
}

int Watch(const std::string& folder, const Limits& limits) {
    WatchLog log(folder);
    const std::string server = folder + kServerProgram;
    const std::wstring flagPath = Utf8ToWideLenient(folder) + kFlagFileName;
    const auto windowS = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(limits.window).count());
    RecordingWatch recording(flagPath);
    ServerStart start;
    std::deque<Clock::time_point> restarts;
    int steps = 0;     // restarts since a server last ran steadily
    pid_t child = -1;  // the server this watchdog started, until it is reaped
    Clock::time_point childStarted;
    Ending ending{"was not running", false};
    // What the flag says before any server is watched is the last word of the one before.
    recording.Read();

    for (;;) {
        const std::vector<pid_t> running = platform::findProgramProcesses(server);
        if (!running.empty()) {
            const bool isChild =
                child > 0 && std::find(running.begin(), running.end(), child) != running.end();
            const pid_t pid = isChild ? child : running.front();
            const Clock::time_point since = isChild ? childStarted : Clock::now();
            if (!isChild) recording.FirstServer();
            start = startOf(pid, start);
            log.Say("[Protect] watching the server (pid %d)", pid);
            const auto read = [&] {
                if (recording.Read()) log.Say("[Protect] the server (pid %d) records", pid);
                log.BoundServerError();
            };
            read();
            ending = waitForEnd(pid, isChild, read);
            read();
            if (isChild) child = -1;
            log.Say("[Protect] the server (pid %d) %s", pid, ending.text.c_str());
            if (Clock::now() - since >= limits.steadyRun) steps = 0;
            continue;  // another server of the folder may run: watch that one
        }
        // A server started here that died before it was seen is reaped here.
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
            ending = describe(status);
            log.Say("[Protect] the server (pid %d) %s", child, ending.text.c_str());
            child = -1;
        }

        const std::optional<int> flag = ReadFlagFile(flagPath);
        if (flag == kFlagValueCleanExit) {
            log.Say("[Protect] the server ended cleanly (flag 2): the watchdog ends");
            return 0;
        }
        if (!flag && ending.exitedWithZero) {
            WriteFlagFile(flagPath, kFlagCleanExit);
            log.Say(
                "[Protect] the server exited with status 0 and the flag file is unreadable: a "
                "clean exit; the flag is set to 2 and the watchdog ends");
            return 0;
        }
        const auto now = Clock::now();
        while (!restarts.empty() && now - restarts.front() >= limits.window) restarts.pop_front();
        const int recent = static_cast<int>(restarts.size());
        if (recent >= limits.maxRestarts) {
            log.Say(
                "[Protect] the server was restarted %d times within %lld s and ended again: "
                "it is not started again, the watchdog ends (its standard error: %s)",
                recent, windowS, log.ServerErrorPath().c_str());
            return 1;
        }
        const auto pause = Backoff(limits, steps);
        std::this_thread::sleep_for(pause);
        // Someone started the server in the meantime, or it ended cleanly after all.
        if (!platform::findProgramProcesses(server).empty()) continue;
        const std::optional<int> before = ReadFlagFile(flagPath);
        if (before == kFlagValueCleanExit) continue;

        // The new server's start-up resumes recording when the flag reads 1.
        const int wanted = recording.Recording() ? kFlagValueRecording : kFlagValueIdle;
        if (before != wanted) {
            const wchar_t* value = wanted == kFlagValueRecording ? L"1" : L"0";
            if (WriteFlagFile(flagPath, value)) {
                log.Say("[Protect] the flag read %s: set to %d, as the server %s",
                        flagText(before).c_str(), wanted,
                        wanted == kFlagValueRecording ? "was recording" : "was not recording");
            } else {
                log.Say("[Protect] the flag read %s and could not be set to %d",
                        flagText(before).c_str(), wanted);
            }
        }

        restarts.push_back(Clock::now());
        ++steps;
        const int number = recent + 1;
        const auto pauseMs = static_cast<long long>(pause.count());
        const int errorFd = log.OpenServerError("restart " + std::to_string(number) + " of " +
                                                server + " by the watchdog");
        recording.ServerStarted();
        child = platform::startChildProcess(server, start.args, start.workDir, errorFd);
        childStarted = Clock::now();
        if (errorFd >= 0) ::close(errorFd);
        if (child > 0) {
            log.Say(
                "[Protect] restart %d of at most %d within %lld s, %lld ms after the server "
                "%s, flag %s: the server runs as pid %d (standard error in %s)",
                number, limits.maxRestarts, windowS, pauseMs, ending.text.c_str(),
                flagText(flag).c_str(), child, log.ServerErrorPath().c_str());
            ending = {"ended", false};
        } else {
            log.Say(
                "[Protect] restart %d of at most %d within %lld s, %lld ms after the server "
                "%s, flag %s: %s could not be started",
                number, limits.maxRestarts, windowS, pauseMs, ending.text.c_str(),
                flagText(flag).c_str(), server.c_str());
            ending = {"could not be started", false};
        }
    }
}

}  // namespace protect

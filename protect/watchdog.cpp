#include "protect/watchdog.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/process/process.h"
#include "server/core/record_control.h"
#include "server/write_log.h"

namespace protect {
namespace {

using Clock = std::chrono::steady_clock;

// Without pidfds the watchdog looks this often whether the server still runs.
constexpr std::chrono::milliseconds kAlivePoll{200};
constexpr int kCleanExitFlag = 2;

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

std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = "killed by signal " + std::to_string(sig);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) text += ", core dumped";
        return text;
    }
    return "ended";
}

// Blocks until the process ends; says how, as far as the watchdog can see it.
std::string waitForEnd(pid_t pid, bool isChild) {
    if (isChild) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return "ended";
        }
        return describe(status);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    } else {
        while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(kAlivePoll);
    }
    return "ended (exit status unseen: the watchdog is not its parent)";
}

bool parseCount(const std::string& text, long long& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && out > 0;
}

}  // namespace

std::optional<Limits> ParseLimits(const std::vector<std::string>& args) {
    Limits limits;
    limits.firstBackoff = platform::scaled(limits.firstBackoff);
    limits.maxBackoff = platform::scaled(limits.maxBackoff);
    limits.window = platform::scaled(limits.window);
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
        } else {
            return std::nullopt;
        }
    }
    return limits;
}

std::chrono::milliseconds Backoff(const Limits& limits, int recent) {
    auto pause = limits.firstBackoff;
    for (int i = 0; i < recent && pause < limits.maxBackoff; ++i) pause *= 2;
    return std::min(pause, limits.maxBackoff);
}

int Watch(const std::string& folder, const Limits& limits) {
    const std::string server = folder + kServerProgram;
    const std::wstring flagPath = Utf8ToWideLenient(folder) + L"Flag.ini";
    const auto windowS = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(limits.window).count());
    ServerStart start;
    std::deque<Clock::time_point> restarts;
    pid_t child = -1;  // the server this watchdog started, until it is reaped
    std::string cause = "was not running";

    for (;;) {
        const std::vector<pid_t> running = platform::findProgramProcesses(server);
        if (!running.empty()) {
            const bool isChild =
                child > 0 && std::find(running.begin(), running.end(), child) != running.end();
            const pid_t pid = isChild ? child : running.front();
            start = startOf(pid, start);
            WriteLog("[Protect] watching the server (pid %d)", pid);
            cause = waitForEnd(pid, isChild);
            if (isChild) child = -1;
            WriteLog("[Protect] the server (pid %d) %s", pid, cause.c_str());
            continue;  // another server of the folder may run: watch that one
        }
        // A server started here that died before it was seen is reaped here.
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
            cause = describe(status);
            WriteLog("[Protect] the server (pid %d) %s", child, cause.c_str());
            child = -1;
        }

        const int flag = platform::iniReadInt(flagPath, kFlagSection, kFlagKey, 0);
        if (flag == kCleanExitFlag) {
            WriteLog("[Protect] the server ended cleanly (flag 2): the watchdog ends");
            return 0;
        }
        const auto now = Clock::now();
        while (!restarts.empty() && now - restarts.front() >= limits.window) restarts.pop_front();
        const int recent = static_cast<int>(restarts.size());
        if (recent >= limits.maxRestarts) {
            WriteLog(
                "[Protect] the server was restarted %d times within %lld s and ended again: "
                "it is not started again, the watchdog ends",
                recent, windowS);
            return 1;
        }
        const auto pause = Backoff(limits, recent);
        std::this_thread::sleep_for(pause);
        // Someone started the server in the meantime, or it ended cleanly after all.
        if (!platform::findProgramProcesses(server).empty()) continue;
        if (platform::iniReadInt(flagPath, kFlagSection, kFlagKey, 0) == kCleanExitFlag) continue;

        restarts.push_back(Clock::now());
        child = platform::startChildProcess(server, start.args, start.workDir);
        const int number = recent + 1;
        const auto pauseMs = static_cast<long long>(pause.count());
        if (child > 0) {
            WriteLog(
                "[Protect] restart %d of at most %d within %lld s, %lld ms after the server "
                "%s, flag %d: the server runs as pid %d",
                number, limits.maxRestarts, windowS, pauseMs, cause.c_str(), flag, child);
        } else {
            WriteLog(
                "[Protect] restart %d of at most %d within %lld s, %lld ms after the server "
                "%s, flag %d: %s could not be started",
                number, limits.maxRestarts, windowS, pauseMs, cause.c_str(), flag, server.c_str());
            cause = "could not be started";
        }
    }
}

}  // namespace protect

#include "platform/process/process.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The executable of a process; empty when it cannot be read (another user's process, a zombie).
std::string exeOf(pid_t pid) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe,
                                 sizeof(exe) - 1);
    if (n <= 0) return {};
    std::string_view target(exe, static_cast<std::size_t>(n));
    // A replaced binary reads "/path/prog (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    return std::string(target);
}

std::string argv0Of(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return argv0;
}

bool matches(pid_t pid, std::string_view name) {
    const std::string exe = exeOf(pid);
    if (!exe.empty() && baseName(exe) == name) return true;
    const std::string argv0 = argv0Of(pid);
    return !argv0.empty() && baseName(argv0) == name;
}

void closeFrom(int lowest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// argv for execv; the strings stay in store, which must outlive the exec.
std::vector<char*> makeArgv(std::vector<std::string>& store, const std::string& program,
                            const std::vector<std::string>& args) {
    store.push_back(program);
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// The started program's side of fork (async-signal-safe calls only): working folder, stdio on
// /dev/null, nothing above stdio but the report pipe, then exec. A failure's errno goes down the
// pipe; a successful exec closes it (close-on-exec) with nothing written.
[[noreturn]] void execChild(const std::string& program, char* const* argv,
                            const std::string& workDir, int report, int errorFd = -1) {
    int err = 0;
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        err = errno;
    } else {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        if (errorFd > 2) ::dup2(errorFd, 2);
        if (report != 3) ::dup3(report, 3, O_CLOEXEC);
        report = 3;
        closeFrom(4);
        ::execv(program.c_str(), argv);
        err = errno;
    }
    (void)!::write(report, &err, sizeof(err));
    ::_exit(127);
}

// True when the report pipe was closed with nothing written, that is the exec succeeded.
bool readReport(int fd) {
    int err = 0;
    ssize_t n;
    do {
        n = ::read(fd, &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 0;
}

}  // namespace

std::string programName(std::string_view windowsName) {
    std::string name = baseName(windowsName);
    const auto back = name.rfind('\\');
    if (back != std::string::npos) name = name.substr(back + 1);
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

std::vector<pid_t> findProcesses(std::string_view name) {
    std::vector<pid_t> pids;
    if (name.empty()) return pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (matches(static_cast<pid_t>(pid), name)) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

std::vector<pid_t> findProgramProcesses(const std::string& programPath) {
    std::vector<pid_t> pids;
    if (programPath.empty()) return pids;
    // The kernel names a process's executable by its canonical path.
    char resolved[PATH_MAX];
    const std::string canonical =
        ::realpath(programPath.c_str(), resolved) ? std::string(resolved) : programPath;
    for (pid_t pid : findProcesses(baseName(canonical))) {
        if (exeOf(pid) == canonical) {
            pids.push_back(pid);
            continue;
        }
        // A script runs as its interpreter but keeps its path in argv[0].
        const std::string argv0 = argv0Of(pid);
        if (argv0 == canonical || argv0 == programPath) pids.push_back(pid);
    }
    return pids;
}

bool startProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> store;
    const std::vector<char*> argv = makeArgv(store, program, args);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // The middle process detaches the program and exits, so nobody has to reap it.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        execChild(program, argv.data(), workDir, report[1]);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool executed = readReport(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && executed;
}

pid_t startChildProcess(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workDir, int errorFd) {
    std::vector<std::string> store;
    const std::vector<char*> argv = makeArgv(store, program, args);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (child == 0) {
        ::setsid();
        execChild(program, argv.data(), workDir, report[1], errorFd);
    }
    ::close(report[1]);
    if (readReport(report[0])) return child;
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace platform

std::uint64_t platform::raiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel refuses more than fs.nr_open descriptors, whatever the hard limit says.
        std::ifstream nrOpen("/proc/sys/fs/nr_open");
        unsigned long long cap = 0;
        if (!(nrOpen >> cap) || cap == 0) return static_cast<std::uint64_t>(limit.rlim_cur);
        wanted = static_cast<rlim_t>(cap);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

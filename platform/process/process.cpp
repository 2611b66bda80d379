#include "platform/process/process.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool matches(pid_t pid, std::string_view name) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string_view target(exe, static_cast<std::size_t>(n));
        // A replaced binary reads "/path/prog (deleted)".
        constexpr std::string_view kDeleted = " (deleted)";
        if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
        if (baseName(target) == name) return true;
    }
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return !argv0.empty() && baseName(argv0) == name;
}

void closeFrom(int lowest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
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

bool startProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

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
            // Keep only the report pipe (close-on-exec) above stdio.
            const int keep = report[1];
            if (keep != 3) {
                ::dup3(keep, 3, O_CLOEXEC);
            }
            closeFrom(4);
            ::execv(program.c_str(), argv.data());
            err = errno;
            (void)!::write(3, &err, sizeof(err));
            ::_exit(127);
        }
        (void)!::write(report[1], &err, sizeof(err));
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const bool middleOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return middleOk && n == 0;
}

bool openDocument(const std::string& nativePath) {
    return startProcess("/usr/bin/xdg-open", {nativePath}, "");
}

}  // namespace platform

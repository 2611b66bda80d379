// A throw-away suite for the client's tests: a copy of the delivered server database, the shared
// settings folder and a recording drive D, with the drive map pointed at it; and a way to run the
// client program on it as a user does.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oxa/suite_files.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"
#include "tools/testsupport/database.h"
#include "tools/testsupport/temp_dir.h"

extern char** environ;

namespace oxatest {

namespace fs = std::filesystem;

class ClientSuite {
public:
    ClientSuite() {
        fs::create_directories(root() / "VELMO" / "db");
        fs::create_directories(root() / "VELMO" / "lang");
        fs::create_directories(root() / "config");
        fs::create_directories(root() / "disks" / "D");
        std::ofstream(root() / "disks" / "D" / platform::kDriveMarker);
        std::ofstream(root() / "config" / "drives.ini") << "[Drives]\nD=disks/D\n";
        testsupport::copyDatabase(root() / "VELMO" / "db");
        platform::setSuiteDir(root());
    }
    ~ClientSuite() { platform::setSuiteDir({}); }
    ClientSuite(const ClientSuite&) = delete;
    ClientSuite& operator=(const ClientSuite&) = delete;

    const fs::path& root() const { return dir_.path(); }
    oxa::SuiteFiles files() const { return {root()}; }
    std::string db() const { return files().serverDb().string(); }

    // The first column of the first row of a query over the server database.
    int count(const char* sql, const std::string& bound = {}) const {
        CppSQLite3DB raw;
        raw.open(db().c_str(), false);
        auto stmt = raw.compileStatement(sql);
        if (!bound.empty()) stmt.bind(1, bound);
        auto q = stmt.execQuery();
        return q.getIntField(0);
    }

private:
    testsupport::TempDir dir_;
};

// The environment of this process with the entries given first, and without an inherited suite
// folder or the variables named in unset.
inline std::vector<std::string> environmentWith(std::vector<std::string> entries,
                                                std::vector<std::string> unset = {}) {
    unset.emplace_back(platform::kSuiteDirEnv);
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(unset.begin(), unset.end(), name) == unset.end()) entries.push_back(entry);
    }
    return entries;
}

// The NUL-ended array of pointers that exec wants, into strings that outlive it.
inline std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

// Runs the program with the suite folder given through the environment, the input on its
// standard input.
inline ProgramResult runProgram(const std::string& program, const fs::path& suite,
                                const std::vector<std::string>& args,
                                const std::string& input = {}) {
    ProgramResult result;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(store);
    std::vector<std::string> envStore =
        environmentWith({std::string(platform::kSuiteDirEnv) + "=" + suite.string()});
    std::vector<char*> envp = pointersTo(envStore);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc == 0) {
        [[maybe_unused]] const ssize_t wrote = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;)
        result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// A program started for the test, its output and errors appended to the log, ended (SIGTERM)
// and reaped with the object. It runs in dir (the test's folder when empty), with the
// environment of environmentWith(env, unset); in a process group of its own when asked, as a
// terminal's shell starts a command (what the terminal sends goes to that group).
class Program {
public:
    Program(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
            const fs::path& log, const std::vector<std::string>& env,
            const std::vector<std::string>& unset = {}, bool ownProcessGroup = false) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownProcessGroup) {
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<std::string> store{program.string()};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv = pointersTo(store);
        std::vector<std::string> envStore = environmentWith(env, unset);
        std::vector<char*> envp = pointersTo(envStore);
        if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Program() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The exit status once it has ended, none while it runs.
    std::optional<int> ended() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace oxatest

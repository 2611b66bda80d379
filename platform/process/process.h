// Stand-in for the process list and CreateProcess (the shell's open action is xdg-open started
// through it).
//
// A program name "X.exe" of Windows is the executable X here. A running process matches a name
// when the base name of its executable (/proc/PID/exe) or of its argv[0] equals it, so
// interpreted programs and replaced binaries are found too. Started programs are detached (their
// own session, stdio on /dev/null) and inherit no descriptor above 2; a program started as the
// caller's child can be reaped by it, which is the only way to learn how it ended. Leaves out:
// window show states, process handles, job objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform {

// The Linux name of a Windows program name ("Protect.exe" -> "Protect").
std::string programName(std::string_view windowsName);

std::vector<pid_t> findProcesses(std::string_view name);
inline bool isProcessRunning(std::string_view name) { return !findProcesses(name).empty(); }
// The processes running the program file at that path (its executable, or an absolute argv[0]),
// so that the same program of another folder does not count.
std::vector<pid_t> findProgramProcesses(const std::string& programPath);

// Starts a detached program with the working folder. True when it was executed.
bool startProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir);
// Starts a program as the caller's own child, detached otherwise as above: the caller reaps it
// (waitpid) and so learns its exit status or signal. With errorFd (a descriptor above 2) the
// program's standard error goes there instead of /dev/null. The pid once executed, else -1.
pid_t startChildProcess(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workDir, int errorFd = -1);

// Raises the soft limit of open files to the hard limit (a recording channel holds about two
// descriptors; the usual soft limit of 1024 stops a recorder near 450 channels). The soft limit
// in force afterwards.
std::uint64_t raiseOpenFileLimit();

}  // namespace platform

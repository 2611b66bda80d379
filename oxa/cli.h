// The command line of OXA, the suite's client program.
#pragma once

#include <atomic>
#include <istream>
#include <string>
#include <vector>

namespace oxa {

// Set by the program's signal handlers: a clip or the watch ends cleanly.
std::atomic<bool>& StopRequested();

// Runs one command (the arguments after the program name); its exit code. Passwords given with
// --password-stdin are read from in.
int Run(const std::vector<std::string>& args, std::istream& in);

}  // namespace oxa

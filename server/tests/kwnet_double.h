// A scripted stand-in for the device network library, linked into the core's unit tests: it
// records every call and answers from per-function scripts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/kwnet/kwnet.h"

namespace kwdouble {

struct Call {
    std::string fn;  // function name without the kw_net_ prefix
    KW_HANDLE handle = 0;
    int channel = -1;
    std::string text;  // IP of initServerInfo, path of startRecord
};

void reset();
std::vector<Call> calls();
int count(const std::string& fn);
// The next results of a function, in order; afterwards its default answers again.
void script(const std::string& fn, std::vector<int> results);
// Changes the default answer (initServerInfo: the handle; heartbeat and channel status: 1;
// every other function: 0).
void setDefault(const std::string& fn, int result);
// Every call of the function blocks this long before it answers.
void setDelay(const std::string& fn, std::chrono::milliseconds delay);
// Runs on the calling thread at every call of the function, before it answers.
void setHook(const std::string& fn, std::function<void(const Call&)> hook);

}  // namespace kwdouble

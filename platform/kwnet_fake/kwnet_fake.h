// A scriptable stand-in for kwNetLib, so that the device loop's unit tests run fast and exactly.
//
// Replaces the real library at link time: it defines the same twelve functions of
// platform/kwnet/kwnet.h, answers each call from scripts and records it. Scripts are chosen per
// function and scope (a handle, the handles made for one IP, a channel, or every call); the most
// specific scope with an answer left wins. Leaves out: networks, streams and recording contents
// (a successful start of recording may create a placeholder file, for tests of disks and folders).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/kwnet/kwnet.h"

namespace kwnet_fake {

// Function names are those of kwnet.h without the "kw_net_" prefix ("userLogin").
struct Call {
    std::string fn;
    KW_HANDLE handle = 0;  // for initServerInfo, the handle it returned
    int channel = -1;
    std::string text;       // initServerInfo: the IP; startRecord: the path
    std::vector<int> args;  // the other int arguments in order (setSystemTime: the six fields)
    std::chrono::steady_clock::time_point at;
};

// Which calls a script answers. Specificity, highest first: handle and channel, handle, IP and
// channel, IP, channel, every call.
struct Scope {
    KW_HANDLE handle = 0;  // 0: any handle
    std::string ip;        // empty: any; else the handles that initServerInfo made for this IP
    int channel = -1;      // -1: any channel
};

// Forgets every script, default, delay and call; handles start at 1 again.
void reset();

std::vector<Call> calls();
std::vector<Call> calls(KW_HANDLE handle);
int count(const std::string& fn);
int count(const std::string& fn, KW_HANDLE handle);

// The next results of the function in the scope, one per call; afterwards the scope's default
// answers. initServerInfo's results are handles (0 = failure).
void script(const std::string& fn, std::vector<int> results, const Scope& scope = {});
// The answer once the scripts are used up. Built in: initServerInfo a new handle (1, 2, 3...),
// getHeartbeatStatus and getChannelStatus 1, every other function 0.
void setDefault(const std::string& fn, int result, const Scope& scope = {});
// Every call of the function in the scope waits this long before it answers.
void setDelay(const std::string& fn, std::chrono::milliseconds delay, const Scope& scope = {});
// A start of recording that answers 0 creates the file at its path (Windows-form paths through
// the drive map) with this many zero bytes; 0 (the default) creates nothing.
void setRecordFileBytes(std::size_t bytes);

// Called on the caller's thread with each call as it is recorded, before any delay, so a test can
// see the caller's state at that very moment. Cleared by reset().
void setCallHook(std::function<void(const Call&)> hook);

// The IP that initServerInfo got for the handle; empty for an unknown handle.
std::string ipOf(KW_HANDLE handle);

}  // namespace kwnet_fake

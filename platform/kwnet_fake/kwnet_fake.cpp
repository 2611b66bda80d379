/*
 * Implements the twelve kw_net_* C functions, each of which goes through answer. Under one mutex,
 * answer records a Call, picks a result from the rules that cover the call, and notes the
 * handle-to-IP mapping when initServerInfo succeeds. Tests add rules with script, setDefault and
 * setDelay, each keyed by function name and exact Scope, then read back the recorded calls; reset
 * clears all shared state. The hook, file creation and delay run after the lock is released, so
 * other threads' calls proceed meanwhile.
 */
#include "platform/kwnet_fake/kwnet_fake.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/paths/paths.h"

namespace kwnet_fake {

namespace {

// Checked by the rule setters and count, so a misspelt name throws instead of creating a rule that
// can never match.
const std::set<std::string> kFunctions = {
    "initServerInfo",     "userLogin",        "userLogout",        "deinitServerInfo",
    "getHeartbeatStatus", "getChannelStatus", "openChannelStream", "startChannelStream",
    "closeChannelStream", "startRecord",      "stopRecord",        "setSystemTime"};

// One rule per function and exact scope. Its queue, fallback and delay are each chosen
// independently in answer, so a delay from a broad scope can combine with a result from a narrower
// one.
struct Rule {
    std::string fn;
    Scope scope;
    std::deque<int> results;
    std::optional<int> fallback;
    std::optional<std::chrono::milliseconds> delay;
};

// Guards every global below.
std::mutex g_mutex;
std::function<void(const Call&)> g_hook;
std::vector<Rule> g_rules;
std::vector<Call> g_calls;
// Filled only by initServerInfo results other than 0 and cleared only by reset, so IP-scoped rules
// still match a handle after deinitServerInfo.
std::map<KW_HANDLE, std::string> g_ips;
KW_HANDLE g_nextHandle = 1;
std::size_t g_recordFileBytes = 0;

void checkName(const std::string& fn) {
    if (!kFunctions.count(fn)) {
        throw std::invalid_argument("kwnet_fake: no function named " + fn);
    }
}

// -1 when the scope does not cover the call, else its specificity.
int rank(const Scope& s, KW_HANDLE handle, const std::string& ip, int channel) {
    if ((s.handle != 0 && s.handle != handle) || (!s.ip.empty() && s.ip != ip) ||
        (s.channel != -1 && s.channel != channel)) {
        return -1;
    }
    const int byChannel = s.channel != -1 ? 1 : 0;
    if (s.handle != 0) {
        return 4 + byChannel;
    }
    if (!s.ip.empty()) {
        return 2 + byChannel;
    }
    return byChannel;
}

// Finds the rule with exactly this scope, not merely one that covers it; the caller holds g_mutex.
// The returned reference is invalidated by the next push_back, so callers use it at once.
Rule& ruleFor(const std::string& fn, const Scope& scope) {
    checkName(fn);
    for (Rule& r : g_rules) {
        if (r.fn == fn && r.scope.handle == scope.handle && r.scope.ip == scope.ip &&
            r.scope.channel == scope.channel) {
            return r;
        }
    }
    g_rules.push_back(Rule{fn, scope, {}, std::nullopt, std::nullopt});
    return g_rules.back();
}

std::string ipOfLocked(KW_HANDLE handle) {
    auto it = g_ips.find(handle);
    return it == g_ips.end() ? std::string() : it->second;
}

int builtInDefault(const std::string& fn) {
    if (fn == "initServerInfo") {
        // Returns the next unused handle; answer then raises g_nextHandle past it, giving 1, 2, 3
        // on successive calls.
        return static_cast<int>(g_nextHandle);
    }
    return fn == "getHeartbeatStatus" || fn == "getChannelStatus" ? 1 : 0;
}

void createFile(const std::string& path, std::size_t bytes) {
    const auto native = platform::toNativePath(std::string_view(path));
    // When the path has no native form, nothing is created. Otherwise any existing file is
    // truncated and filled with zeros.
    if (native) {
        std::ofstream(*native, std::ios::binary) << std::string(bytes, '\0');
    }
}

// Records the call and works out its answer; the delay is served outside the lock.
int answer(const std::string& fn, KW_HANDLE handle, int channel, std::string text,
           std::vector<int> args) {
    std::chrono::milliseconds delay{0};
    int result = 0;
    std::size_t fileBytes = 0;
    std::string filePath;
    std::function<void(const Call&)> hook;
    Call call;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // initServerInfo has no handle yet, so its IP comes from its text argument; IP-scoped
        // rules therefore apply to it too.
        const std::string ip = fn == "initServerInfo" ? text : ipOfLocked(handle);
        Rule* queued = nullptr;
        Rule* fallback = nullptr;
        Rule* delayed = nullptr;
        int queuedRank = -1, fallbackRank = -1, delayRank = -1;
        for (Rule& r : g_rules) {
            if (r.fn != fn) {
                continue;
            }
            const int k = rank(r.scope, handle, ip, channel);
            if (k < 0) {
                continue;
            }
            // The strict comparison makes the earliest-added rule win among rules of equal rank.
            if (!r.results.empty() && k > queuedRank) {
                queued = &r;
                queuedRank = k;
            }
            if (r.fallback && k > fallbackRank) {
                fallback = &r;
                fallbackRank = k;
            }
            if (r.delay && k > delayRank) {
                delayed = &r;
                delayRank = k;
            }
        }
        // A queued result from any covering scope is used before any fallback. For example, a
        // global script [5] beats a handle-specific default of 7.
        if (queued) {
            result = queued->results.front();
            queued->results.pop_front();
        } else if (fallback) {
            result = *fallback->fallback;
        } else {
            result = builtInDefault(fn);
        }
        if (delayed) {
            delay = *delayed->delay;
        }
        // A scripted handle that already exists overwrites its IP. g_nextHandle rises past it, so
        // after a scripted 10 the next default handle is 11.
        if (fn == "initServerInfo" && result != 0) {
            handle = static_cast<KW_HANDLE>(result);
            g_ips[handle] = text;
            g_nextHandle = std::max(g_nextHandle, handle + 1);
        }
        if (fn == "startRecord" && result == 0) {
            fileBytes = g_recordFileBytes;
            filePath = text;
        }
        // For initServerInfo the recorded handle is the new one. The time stamp is taken before
        // any delay.
        g_calls.push_back(Call{fn, handle, channel, std::move(text), std::move(args),
                               std::chrono::steady_clock::now()});
        hook = g_hook;
        // A copy, so the hook sees a stable Call after the lock is released.
        call = g_calls.back();
    }
    // Called outside the lock, so a hook may call calls(), count() or ipOf() without deadlocking.
    if (hook) hook(call);
    if (fileBytes > 0) {
        createFile(filePath, fileBytes);
    }
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
    return result;
}

}  // namespace

// Calls already sleeping on a delay still finish; a reset does not cut them short.
void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rules.clear();
    g_calls.clear();
    g_ips.clear();
    g_nextHandle = 1;
    g_recordFileBytes = 0;
    g_hook = nullptr;
}

void setCallHook(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = std::move(hook);
}

// Returns a snapshot copy; calls recorded later do not appear in it.
std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

std::vector<Call> calls(KW_HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Call> out;
    std::copy_if(g_calls.begin(), g_calls.end(), std::back_inserter(out),
                 [&](const Call& c) { return c.handle == handle; });
    return out;
}

int count(const std::string& fn) {
    // Throws std::invalid_argument before taking the lock.
    checkName(fn);
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(
        std::count_if(g_calls.begin(), g_calls.end(), [&](const Call& c) { return c.fn == fn; }));
}

int count(const std::string& fn, KW_HANDLE handle) {
    checkName(fn);
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(std::count_if(g_calls.begin(), g_calls.end(), [&](const Call& c) {
        return c.fn == fn && c.handle == handle;
    }));
}

void script(const std::string& fn, std::vector<int> results, const Scope& scope) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Rule& r = ruleFor(fn, scope);
    // Appends to any results still queued for this exact scope instead of replacing them.
    r.results.insert(r.results.end(), results.begin(), results.end());
}

void setDefault(const std::string& fn, int result, const Scope& scope) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Overwrites the earlier default for this exact scope; the queue is left as it is.
    ruleFor(fn, scope).fallback = result;
}

void setDelay(const std::string& fn, std::chrono::milliseconds delay, const Scope& scope) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ruleFor(fn, scope).delay = delay;
}

void setRecordFileBytes(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recordFileBytes = bytes;
}

std::string ipOf(KW_HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return ipOfLocked(handle);
}

}  // namespace kwnet_fake

extern "C" {

using kwnet_fake::answer;

KW_HANDLE kw_net_initServerInfo(const char* ip, int port, const char*, const char*) {
    // A null IP is recorded as empty text. The port goes into args, and the user and password are
    // not recorded.
    return static_cast<KW_HANDLE>(answer("initServerInfo", 0, -1, ip ? ip : "", {port}));
}
int kw_net_userLogin(KW_HANDLE h) { return answer("userLogin", h, -1, {}, {}); }
int kw_net_userLogout(KW_HANDLE h) { return answer("userLogout", h, -1, {}, {}); }
int kw_net_deinitServerInfo(KW_HANDLE h) { return answer("deinitServerInfo", h, -1, {}, {}); }
int kw_net_getHeartbeatStatus(KW_HANDLE h) { return answer("getHeartbeatStatus", h, -1, {}, {}); }
int kw_net_getChannelStatus(KW_HANDLE h, int ch) {
    return answer("getChannelStatus", h, ch, {}, {});
}
int kw_net_openChannelStream(KW_HANDLE h, int ch, int linkMode, int streamType, int reserved) {
    return answer("openChannelStream", h, ch, {}, {linkMode, streamType, reserved});
}
int kw_net_startChannelStream(KW_HANDLE h, int ch, int linkMode, int videoOn) {
    return answer("startChannelStream", h, ch, {}, {linkMode, videoOn});
}
int kw_net_closeChannelStream(KW_HANDLE h, int ch, int linkMode, int reserved) {
    return answer("closeChannelStream", h, ch, {}, {linkMode, reserved});
}
int kw_net_startRecord(KW_HANDLE h, int ch, const char* utf8Path, int fileType) {
    return answer("startRecord", h, ch, utf8Path ? utf8Path : "", {fileType});
}
int kw_net_stopRecord(KW_HANDLE h, int ch) { return answer("stopRecord", h, ch, {}, {}); }
int kw_net_setSystemTime(KW_HANDLE h, __NetTime t) {
    // The six fields are recorded in year-to-second order.
    return answer("setSystemTime", h, -1, {}, {t.year, t.month, t.day, t.hour, t.minute, t.second});
}

}  // extern "C"

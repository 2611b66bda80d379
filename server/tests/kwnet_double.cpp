/*
 * Provides the kw_net_ C functions for the core's tests: each call is recorded as a Call and
 * answered from a per-function queue of scripted results, or from a per-function default once the
 * queue is empty. Tests set scripts, defaults, delays and hooks through the kwdouble functions and
 * read the record back with calls() and count(). One mutex guards all of this shared state, and
 * reset() clears it so one test's settings and calls never reach the next.
 */
#include "server/tests/kwnet_double.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kwdouble {
namespace {

// initServerInfo answers this handle by default, so later calls from the core are recorded with
// handle 7.
constexpr KW_HANDLE kHandle = 7;

std::mutex g_mutex;
std::vector<Call> g_calls;
std::map<std::string, std::deque<int>> g_scripts;
std::map<std::string, int> g_defaults;
std::map<std::string, std::chrono::milliseconds> g_delays;
std::map<std::string, std::function<void(const Call&)>> g_hooks;

// Called by answer with g_mutex already held, so it takes no lock of its own.
int defaultOf(const std::string& fn) {
    if (auto it = g_defaults.find(fn); it != g_defaults.end()) return it->second;
    if (fn == "initServerInfo") return static_cast<int>(kHandle);
    if (fn == "getHeartbeatStatus" || fn == "getChannelStatus") return 1;
    return 0;
}

// All shared state is read and changed inside one lock, and the hook and delay run after it is
// released. A hook may therefore call calls(), script() or the others without deadlock, and a
// delayed call never holds up other threads' calls. Example: script("userLogin", {-1}) makes the
// first login answer -1 and later ones 0.
int answer(const std::string& fn, KW_HANDLE handle, int channel, const std::string& text = {}) {
    std::chrono::milliseconds delay{0};
    int result;
    std::function<void(const Call&)> hook;
    const Call call{fn, handle, channel, text};
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back(call);
        if (auto it = g_hooks.find(fn); it != g_hooks.end()) hook = it->second;
        // operator[] creates an empty queue for an unscripted function, which then falls back to
        // its default.
        auto& q = g_scripts[fn];
        if (!q.empty()) {
            result = q.front();
            q.pop_front();
        } else {
            result = defaultOf(fn);
        }
        if (auto it = g_delays.find(fn); it != g_delays.end()) delay = it->second;
    }
    if (hook) hook(call);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return result;
}

}  // namespace

void reset() {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
    g_scripts.clear();
    g_defaults.clear();
    g_delays.clear();
    g_hooks.clear();
}

std::vector<Call> calls() {
    std::lock_guard lock(g_mutex);
    return g_calls;
}

int count(const std::string& fn) {
    std::lock_guard lock(g_mutex);
    int n = 0;
    for (const Call& c : g_calls) n += c.fn == fn;
    return n;
}

// Appends, so two script calls for one function queue their results in call order.
void script(const std::string& fn, std::vector<int> results) {
    std::lock_guard lock(g_mutex);
    auto& q = g_scripts[fn];
    q.insert(q.end(), results.begin(), results.end());
}

void setDefault(const std::string& fn, int result) {
    std::lock_guard lock(g_mutex);
    g_defaults[fn] = result;
}

void setDelay(const std::string& fn, std::chrono::milliseconds delay) {
    std::lock_guard lock(g_mutex);
    g_delays[fn] = delay;
}

void setHook(const std::string& fn, std::function<void(const Call&)> hook) {
    std::lock_guard lock(g_mutex);
    g_hooks[fn] = std::move(hook);
}

}  // namespace kwdouble

extern "C" {

// The handle is recorded as 0 because none exists yet, and a null IP is recorded as empty text.
KW_HANDLE kw_net_initServerInfo(const char* ip, int, const char*, const char*) {
    return static_cast<KW_HANDLE>(kwdouble::answer("initServerInfo", 0, -1, ip ? ip : ""));
}
int kw_net_userLogin(KW_HANDLE h) { return kwdouble::answer("userLogin", h, -1); }
int kw_net_userLogout(KW_HANDLE h) { return kwdouble::answer("userLogout", h, -1); }
int kw_net_deinitServerInfo(KW_HANDLE h) { return kwdouble::answer("deinitServerInfo", h, -1); }
int kw_net_getHeartbeatStatus(KW_HANDLE h) { return kwdouble::answer("getHeartbeatStatus", h, -1); }
int kw_net_getChannelStatus(KW_HANDLE h, int ch) {
    return kwdouble::answer("getChannelStatus", h, ch);
}
int kw_net_openChannelStream(KW_HANDLE h, int ch, int, int, int) {
    return kwdouble::answer("openChannelStream", h, ch);
}
int kw_net_startChannelStream(KW_HANDLE h, int ch, int, int) {
    return kwdouble::answer("startChannelStream", h, ch);
}
int kw_net_closeChannelStream(KW_HANDLE h, int ch, int, int) {
    return kwdouble::answer("closeChannelStream", h, ch);
}
int kw_net_startRecord(KW_HANDLE h, int ch, const char* path, int) {
    return kwdouble::answer("startRecord", h, ch, path ? path : "");
}
int kw_net_stopRecord(KW_HANDLE h, int ch) { return kwdouble::answer("stopRecord", h, ch); }
int kw_net_setSystemTime(KW_HANDLE h, __NetTime) {
    return kwdouble::answer("setSystemTime", h, -1);
}

}  // extern "C"

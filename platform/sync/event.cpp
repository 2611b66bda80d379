/*
 * Implements manual- and auto-reset events over one process-wide mutex and condition variable. set
 * flags the event under the lock and wakes every waiter; each waiter rechecks its own predicate,
 * so waking one that waits on another event is harmless. wait and waitAny block in waitFor and
 * then claim through takeLocked while still holding the lock, so each set hands an auto-reset
 * event to only one waiter.
 */
#include "platform/sync/event.h"

#include <condition_variable>

namespace platform {
namespace {

// Events are set rarely (stops, exits), so one lock and one condition for all of them keeps
// waiting for any of several events simple and correct.
std::mutex g_mutex;
std::condition_variable g_changed;

template <typename Pred>
bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred pred) {
    // kInfinite (-1 ms) and any other negative time wait with no deadline; zero gives a deadline
    // already reached, so the predicate is checked once.
    if (timeout < std::chrono::milliseconds::zero()) {
        g_changed.wait(lock, pred);
        return true;
    }
    return g_changed.wait_until(lock, std::chrono::steady_clock::now() + timeout, pred);
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

void Event::set() {
    {
        std::lock_guard lock(g_mutex);
        set_ = true;
    }
    g_changed.notify_all();
}

void Event::reset() {
    std::lock_guard lock(g_mutex);
    set_ = false;
}

bool Event::isSet() const {
    std::lock_guard lock(g_mutex);
    return set_;
}

bool Event::takeLocked() {
    if (!set_) return false;
    if (!manualReset_) set_ = false;
    return true;
}

bool Event::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_mutex);
    if (!waitFor(lock, timeout, [this] { return set_; })) return false;
    return takeLocked();
}

int Event::waitAny(std::initializer_list<Event*> events, std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_mutex);
    auto anySet = [&events] {
        for (Event* e : events) {
            if (e->set_) return true;
        }
        return false;
    };
    if (!waitFor(lock, timeout, anySet)) return -1;
    int index = 0;
    for (Event* e : events) {
        if (e->takeLocked()) return index;
        ++index;
    }
    return -1;
}

}  // namespace platform

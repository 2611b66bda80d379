/*
 * Joins device threads that are handed over after Stop's wait, on one lazily started reaper
 * thread, and tracks how many device threads still run. Adopt queues a thread with a weak device
 * reference. Run joins the queued threads in order with the mutex released, tells the device, then
 * drops the reference. ThreadStarted and ThreadEnded maintain m_nRunning. Together with the queue
 * and m_nJoining, this decides idleness for WaitIdle and Shutdown, which all sleep on m_changed.
 */
#include "server/core/device_reaper.h"

#include "server/core/device.h"

DeviceReaper& DeviceReaper::Instance() {
    // Never destroyed: device threads may still end after static destruction has begun.
    static DeviceReaper* reaper = new DeviceReaper;
    return *reaper;
}

void DeviceReaper::Adopt(std::thread thread, std::weak_ptr<CDevice> device) {
    if (!thread.joinable()) return;
    std::lock_guard lock(m_mutex);
    m_items.push_back(Item{std::move(thread), std::move(device)});
    // The reaper thread returns only after Shutdown set m_bQuit with an empty queue, clearing
    // m_bReaperRunning, so an Adopt after that starts a fresh thread.
    if (!m_bReaperRunning) {
        // A reaper thread that ended after a shutdown has released the lock for good.
        if (m_thread.joinable()) m_thread.join();
        m_bQuit = false;
        m_bReaperRunning = true;
        m_thread = std::thread([this] { Run(); });
    }
    m_changed.notify_all();
}

void DeviceReaper::ThreadStarted() {
    std::lock_guard lock(m_mutex);
    ++m_nRunning;
}

void DeviceReaper::ThreadEnded() {
    std::lock_guard lock(m_mutex);
    --m_nRunning;
    m_changed.notify_all();
}

bool DeviceReaper::IdleLocked() const {
    return m_items.empty() && m_nJoining == 0 && m_nRunning == 0;
}

void DeviceReaper::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_bQuit || !m_items.empty(); });
        // Reached with an empty queue only when m_bQuit is set, so queued threads are always
        // joined before a quit takes effect.
        if (m_items.empty()) {
            m_bReaperRunning = false;
            return;
        }
        Item item = std::move(m_items.front());
        m_items.pop_front();
        // m_nJoining keeps IdleLocked false while the join runs unlocked, so a waiter cannot see
        // idle between the pop and the join.
        ++m_nJoining;
        // Joining without the mutex lets Adopt, ThreadEnded and waiters go on while a device
        // thread hangs.
        lock.unlock();
        item.thread.join();
        if (auto device = item.device.lock()) device->OnThreadReaped();
        // The last reference may go here: the device's destructor runs on the reaper.
        item.device.reset();
        lock.lock();
        --m_nJoining;
        m_changed.notify_all();
    }
}

bool DeviceReaper::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return IdleLocked(); });
}

bool DeviceReaper::Shutdown(std::chrono::milliseconds limit) {
    std::thread reaper;
    {
        std::unique_lock lock(m_mutex);
        // When idleness does not come within the limit, m_bQuit stays false and the reaper thread
        // keeps running.
        if (!m_changed.wait_for(lock, limit, [this] { return IdleLocked(); })) return false;
        m_bQuit = true;
        m_changed.notify_all();
        // The handle is moved out and joined after unlocking, since Run needs the mutex to see
        // m_bQuit and return.
        reaper = std::move(m_thread);
    }
    if (reaper.joinable()) reaper.join();
    return true;
}

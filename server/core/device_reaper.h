// Joins device threads that did not end within CDevice::Stop's wait, and starts a device whose
// start had to wait for such a thread.
//
// A device thread may hang in a library call for a while; Stop must not block the recording
// control or the window for it, and the thread must still be joined by someone. The reaper owns
// those threads and joins them one by one. It lives until the process ends (never destroyed), so
// a thread that outlives everything else still finds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class CDevice;

// How long the exit waits for device threads before it gives up on them.
inline constexpr std::chrono::milliseconds kReaperExitWait{10000};

class DeviceReaper {
public:
    static DeviceReaper& Instance();

    // Takes a device thread to join; device (may be empty) is told once it is joined.
    void Adopt(std::thread thread, std::weak_ptr<CDevice> device);

    // Every device thread counts itself while it runs, wherever its handle is.
    void ThreadStarted();
    void ThreadEnded();

    // Waits until no device thread runs and every adopted one is joined; false after the limit.
    bool WaitIdle(std::chrono::milliseconds limit);

    // At exit, after recording has stopped and the device map is empty: waits at most the limit,
    // then ends the reaper's own thread. False when device threads still run: the process must
    // then end without running destructors (std::_Exit), since those threads still use the
    // program's objects.
    bool Shutdown(std::chrono::milliseconds limit = kReaperExitWait);

private:
    struct Item {
        std::thread thread;
        std::weak_ptr<CDevice> device;
    };

    DeviceReaper() = default;
    void Run();
    bool IdleLocked() const;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
    int m_nJoining = 0;
    int m_nRunning = 0;
    bool m_bQuit = false;
    bool m_bReaperRunning = false;
    std::thread m_thread;
};

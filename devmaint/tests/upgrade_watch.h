// Records the library's progress callbacks, which arrive on its upgrade thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "devmaint/tests/fake_device.h"

namespace fakedev {

struct CallbackRecord {
    std::int32_t total;
    std::int32_t sent;
    std::int32_t error;
    std::int32_t user;
};

class UpgradeWatch {
public:
    static UpgradeWatch& instance() {
        static UpgradeWatch watch;
        return watch;
    }
    // The callback to hand to RQUpdateBios.
    static void callback(std::int32_t total, std::int32_t sent, std::int32_t error,
                         std::int32_t user) {
        instance().record({total, sent, error, user});
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        records_.clear();
    }
    void record(const CallbackRecord& r) {
        {
            const std::lock_guard lock(mutex_);
            records_.push_back(r);
        }
        changed_.notify_all();
    }
    // The callbacks of the user's upgrade once its final one (sent -1) came, or all so far when
    // the wait passed first.
    std::vector<CallbackRecord> waitForEnd(std::int32_t user,
                                           std::chrono::milliseconds wait = kEventually) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [&] { return finals(user) > 0; });
        std::vector<CallbackRecord> mine;
        for (const auto& r : records_) {
            if (r.user == user) mine.push_back(r);
        }
        return mine;
    }
    int finalCount(std::int32_t user) {
        const std::lock_guard lock(mutex_);
        return finals(user);
    }

private:
    int finals(std::int32_t user) const {
        int n = 0;
        for (const auto& r : records_) n += r.user == user && r.sent == -1;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CallbackRecord> records_;
};

}  // namespace fakedev

/*
 * Keeps a shared init count and the last search's five values. init and cleanup move the count,
 * and searchDevice stores its values under a mutex and answers from the count.
 */
#include "platform/rqnet/rqnetsdk.h"

#include <atomic>
#include <mutex>

namespace platform::rqnet {
namespace {

std::atomic<int> g_initCount{0};
std::mutex g_searchMutex;
std::array<std::int32_t, 5> g_lastSearch{};

}  // namespace

int init(std::int32_t, std::int32_t) {
    ++g_initCount;
    return 1;
}

void cleanup() {
    // Decrements only while the count is above zero. A failed exchange reloads count and retries,
    // so surplus clean-ups leave 0, never a negative count.
    int count = g_initCount.load();
    while (count > 0 && !g_initCount.compare_exchange_weak(count, count - 1)) {
    }
}

int searchDevice(std::int32_t value1, std::int32_t value2, std::int32_t value3, std::int32_t value4,
                 std::int32_t value5) {
    {
        const std::lock_guard lock(g_searchMutex);
        g_lastSearch = {value1, value2, value3, value4, value5};
    }
    return g_initCount.load() > 0 ? 1 : 0;
}

std::array<std::int32_t, 5> lastSearchValues() {
    const std::lock_guard lock(g_searchMutex);
    return g_lastSearch;
}

}  // namespace platform::rqnet

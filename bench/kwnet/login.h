// Log-in as the server's device loop does it: once a second until it succeeds, so a busy machine
// delays a benchmark instead of failing it. Shared by the benchmarks that drive the library.
#pragma once

#include <chrono>
#include <thread>

#include "platform/kwnet/kwnet.h"

namespace bench {

inline constexpr std::chrono::seconds kLoginRetryPause{1};
inline constexpr std::chrono::seconds kLoginLimit{120};

// Logs the handle in; false once the limit has passed. retries counts the failed attempts.
inline bool loginWithRetries(KW_HANDLE handle, int& retries) {
    const auto end = std::chrono::steady_clock::now() + kLoginLimit;
    while (kw_net_userLogin(handle) != KW_NET_OK) {
        if (std::chrono::steady_clock::now() >= end) return false;
        ++retries;
        std::this_thread::sleep_for(kLoginRetryPause);
    }
    return true;
}

}  // namespace bench

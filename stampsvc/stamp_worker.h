// The request queue between the listener and the worker, and the worker that stamps what it
// holds while the watched client program runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "stampsvc/stamp_request.h"

// More requests than this are dropped: a sender cannot grow the service without bound.
inline constexpr std::size_t kMaxQueuedRequests = 10000;
// A file still being recorded is asked for again on later passes for this long.
inline constexpr std::chrono::minutes kBusyRetryTime{30};
// The worker's period: one look at the process list and one drain of the queue.
inline constexpr std::chrono::milliseconds kWatchPeriod{1000};

struct QueuedRequest {
    MD5_REQUEST request;
    // Set the first time the file was found still being recorded.
    std::optional<std::chrono::steady_clock::time_point> retryUntil;
};

extern std::mutex g_csQueue;                    // guards g_vecRequest
extern std::deque<QueuedRequest> g_vecRequest;  // first in, first out

// Appends under the lock; false (and a line on standard error) when the queue is full.
bool QueueRequest(const MD5_REQUEST& request);

// Stamps every queued request, those that arrive meanwhile included. Files still being recorded
// go back to the end of the queue, to be tried on the next pass, until kBusyRetryTime has passed.
void DrainQueue();

// The worker's thread procedure. It never returns: once no process of the watched name runs it
// drains the queue and ends the whole process with status 1.
void MD5WorkThread();

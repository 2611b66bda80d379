/*
 * Keeps the process-wide sinks through which the recording core reaches the window, each global
 * guarded by its own mutex, and records which thread counts as the GUI thread.
 */
#include "server/core/state_sink.h"

#include <mutex>
#include <optional>

#include <unistd.h>

#include "platform/prompt/prompt.h"

namespace tessly {
namespace {

// Held while a sink runs, so clearing a sink waits for a call in progress.
std::mutex g_stateMutex;
ChannelStateSink g_stateSink;

std::mutex g_noticeMutex;
NoticeSink g_noticeSink;

std::mutex g_guiMutex;
std::optional<std::thread::id> g_guiThread;

}  // namespace

void setChannelStateSink(ChannelStateSink sink) {
    std::lock_guard lock(g_stateMutex);
    g_stateSink = std::move(sink);
}

// The sink runs under g_stateMutex, so events from different threads reach it one at a time and
// setChannelStateSink waits for a call in progress.
void postChannelState(const ChannelStateEvent& event) {
    std::lock_guard lock(g_stateMutex);
    if (g_stateSink) g_stateSink(event);
}

void setNoticeSink(NoticeSink sink) {
    std::lock_guard lock(g_noticeMutex);
    g_noticeSink = std::move(sink);
}

// The message box is shown after the lock is released, so an open box does not hold g_noticeMutex
// and block a sink being set.
void postNotice(const std::wstring& text) {
    {
        std::lock_guard lock(g_noticeMutex);
        if (g_noticeSink) {
            g_noticeSink(text);
            return;
        }
    }
    platform::messageBox(text, kMessageCaption);
}

void setGuiThread(std::thread::id id) {
    std::lock_guard lock(g_guiMutex);
    g_guiThread = id;
}

bool isGuiThread() {
    {
        std::lock_guard lock(g_guiMutex);
        if (g_guiThread) return *g_guiThread == std::this_thread::get_id();
    }
    // With no registered id, the GUI thread is taken to be the one whose thread id equals the
    // process id, the main thread on Linux.
    return ::gettid() == ::getpid();
}

}  // namespace tessly

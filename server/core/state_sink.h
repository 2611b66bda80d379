// How the recording core tells the main window about changes without knowing any window.
//
// Device threads report a channel's new state, and the loaders report texts the operator must
// see, by value: nothing posted points back into a device, so a device can go away while its
// events still wait in the window's queue. The window installs sinks that wrap each call into a
// posted event of its own and clears them before it is destroyed; a sink is never called after
// the call that clears it has returned. Without a sink, state events are dropped and notices go
// to a message box at once (platform/prompt, headless in tests).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tessly {

// One WM_CHANNEL_STATE: a channel of a device changed its ChannelState.
struct ChannelStateEvent {
    std::wstring ip;  // the device's IPAddr
    int channel = 0;  // 0-based
    int state = 0;    // ChannelState
    int devId = 0;    // key of the device in theApp.m_mapDevice (0 for a device outside it)
    // The channel's last start failed for its recording disk: shown instead of "Ready".
    bool diskFault = false;
};

using ChannelStateSink = std::function<void(const ChannelStateEvent&)>;
// The sink runs on the reporting thread and must only queue the event; nullptr removes it.
void setChannelStateSink(ChannelStateSink sink);
void postChannelState(const ChannelStateEvent& event);

// A message box for the operator that must not be shown where it is raised (under the device
// map lock, or before start-up has finished): the window shows it later from its event loop.
using NoticeSink = std::function<void(const std::wstring& text)>;
void setNoticeSink(NoticeSink sink);
void postNotice(const std::wstring& text);

// The program's name, the caption of every message box of the server.
inline constexpr wchar_t kMessageCaption[] = L"Tessly";

// Message boxes of worker threads become diagnostic lines: only the GUI thread may show one.
// The GUI thread is the one registered here, else the process's main thread.
void setGuiThread(std::thread::id id);
bool isGuiThread();

}  // namespace tessly

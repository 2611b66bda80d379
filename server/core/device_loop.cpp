// The device thread: one tick a second of log-in, link check, reconnection, stream reopening,
// clock sync and plan handling.

#include "platform/clock/clock.h"
#include "server/app_state.h"
#include "server/core/device.h"
#include "server/write_log.h"

bool CDevice::WaitStop(std::chrono::milliseconds d) {
    return platform::Event::waitAny({&theApp.m_hStopEvent, &m_hDeviceStop}, platform::scaled(d)) >=
           0;
}

void CDevice::Heartbeat() {
    int tick = 0;
    int losses = 0;
    int linkOk = 1;
    // Per channel: one failing channel must not hide behind a healthy one.
    std::vector<int> failures(m_pChannels.size(), 0);

    for (;;) {
        if (WaitStop(kDeviceTick)) {
            ExitOnline();
            return;
        }
        if (m_bNeedLogin) Connect();
        ++tick;
        ++m_nTickCount;

        if (tick > kLinkCheckAfterTick && tick % kLinkCheckEvery == 0) {
            if (kw_net_getHeartbeatStatus(m_hLogin) != 0) {
                losses = 0;
                linkOk = 1;
                CheckChannels(failures);
            } else {
                ++losses;
                m_bOffline = 1;
                linkOk = 0;
                if (losses < kHeartbeatLossLimit) continue;
                GoOffline();
                if (!WaitForRelogin()) {
                    ExitOffline();
                    return;
                }
                losses = 0;
                ReopenOfflineChannels();
                tick = 0;
                linkOk = 1;
                m_bOffline = 0;
            }
        }
        if (!linkOk) continue;
        if (m_bSyncTime.exchange(0)) SyncTime();
        PlanPass(m_bRestartRecord.exchange(0) != 0);
    }
}

// Stopped while connected or connecting.
void CDevice::ExitOnline() {
    WriteLog("[%s] exit Heatbeat", m_szLoginIP.c_str());
    CloseAllChannels();
    Logout();
}

// Stopped while reconnecting; the streams are closed already.
void CDevice::ExitOffline() {
    WriteLog("[%s] exit Heatbeat", m_szLoginIP.c_str());
    if (!m_bStopRequested) {
        for (int i = 0; i < ChannelCount(); ++i) {
            if (m_pChannels[static_cast<std::size_t>(i)]->m_nChannelState != CHANNEL_IDLE) {
                SetChannelState(i, CHANNEL_IDLE);
            }
        }
    }
    Logout();
}

void CDevice::GoOffline() {
    for (int i = 0; i < ChannelCount(); ++i) {
        CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
        if (ch.m_bStreamOpen) CloseChannel(i);
        // A device never logged in keeps the reason of its failed log-in.
        if (m_bLoggedIn) ch.SetNote(tessly::ChannelNote::retrying, kReasonHeartbeatLost);
        ch.m_nChannelState = CHANNEL_OFFLINE;
        PostChannelState(i, CHANNEL_OFFLINE);
    }
    if (m_bLoggedIn) {
        WriteLog("[%s] offline logout", m_szLoginIP.c_str());
        kw_net_userLogout(m_hLogin);
        m_bLoggedIn = 0;
    }
}

bool CDevice::WaitForRelogin() {
    for (;;) {
        if (WaitStop(kDeviceTick)) return false;
        if (ReLogin()) return true;
    }
}

void CDevice::ReopenOfflineChannels() {
    for (int i = 0; i < ChannelCount(); ++i) {
        CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
        if (ch.m_nChannelState != CHANNEL_OFFLINE) continue;
        if (!OpenChannel(i) && ch.m_bStreamOpen) CloseChannel(i);
        PostChannelState(i, ch.m_nChannelState);
    }
}

// The link answers: a channel whose stream has failed several checks in a row is reopened.
// A stream that keeps failing writes its lines as RepeatedFailure says, not every 9 s.
void CDevice::CheckChannels(std::vector<int>& failures) {
    for (int i = 0; i < ChannelCount(); ++i) {
        auto& failed = failures[static_cast<std::size_t>(i)];
        CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
        if (kw_net_getChannelStatus(m_hLogin, i) != 0) {
            failed = 0;
            if (const int lost = ch.m_streamFailures.Clear(); lost > 1) {
                WriteLog("[%s] channel %d: video stream back after %d failures",
                         m_szLoginIP.c_str(), i, lost);
            }
            continue;
        }
        if (++failed < kChannelFailureLimit) continue;
        failed = 0;
        const bool say =
            ch.m_streamFailures.Note(kReasonStreamLost, platform::clock()->epochSeconds());
        if (ch.m_bStreamOpen) {
            if (say) {
                WriteLog("[%s] video stream disconnect (channel %d, %d in a row)",
                         m_szLoginIP.c_str(), i, ch.m_streamFailures.Count());
            }
            CloseChannel(i);
        }
        if (OpenChannel(i)) {
            if (say) WriteLog("[%s] ReOpen video stream success", m_szLoginIP.c_str());
        } else {
            if (ch.m_bStreamOpen) CloseChannel(i);
            if (say) WriteLog("[%s] ReOpen video stream false", m_szLoginIP.c_str());
            if (!ch.IsStartRefused()) ch.SetNote(tessly::ChannelNote::retrying, kReasonStreamLost);
        }
        PublishChannel(i);
    }
}

void CDevice::PlanPass(bool restart) {
    for (int i = 0; i < ChannelCount(); ++i) {
        CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
        // A channel whose last start the library refused shows its error state and is asked
        // again when its back-off allows; it never turns "Ready" in between.
        const auto mayStart = [&] {
            return (ch.m_nChannelState == CHANNEL_READY ||
                    (ch.m_nChannelState == CHANNEL_OFFLINE && ch.IsStartRefused())) &&
                   m_bLoggedIn && ch.IsRecordTime();
        };
        // Plan handling is per channel: a channel whose stream failed must not stop file
        // switching, the change of day and disk moves for the others.
        if (ch.m_bStreamOpen) {
            if (restart) {
                if (ch.m_nChannelState == CHANNEL_RECORDING) ch.SwitchRecord();
                // The pause waits on the stop events, so a stop is never delayed by it.
                if (WaitStop(kRestartPause)) return;
                if (mayStart()) ch.StartRecord();
                continue;  // no state is posted in a restart pass
            }
            const bool recording = ch.m_nChannelState == CHANNEL_RECORDING;
            const bool inPlan = ch.IsRecordTime();
            if (!inPlan && recording && ch.IsRecordTimeNextSecond()) {
                // The plan goes on in the next second (midnight under a plan that runs to
                // 23:59:59): a stop and a new start there would lose the pictures up to the
                // camera's next key frame, so the file records on and the change of day or the
                // next period switches it.
                if (ch.IsSwitchPending()) ch.SwitchRecord();
            } else if (!inPlan) {
                if (recording) ch.StopRecord();
                if (!ch.IsStartRefused()) ch.SetNote(tessly::ChannelNote::plan, kReasonOutsidePlan);
            } else {
                if (ch.m_note == tessly::ChannelNote::plan) ch.SetNote(tessly::ChannelNote::none);
                const int today = platform::localNow().day;
                if (today != ch.m_nLastDay) {
                    ch.m_nLastDay = today;
                    WriteLog("[%s] another day", m_szLoginIP.c_str());
                    if (ch.m_nChannelState == CHANNEL_RECORDING) ch.SwitchRecord();
                } else if (ch.IsSwitchPending()) {
                    ch.SwitchRecord();
                } else if (ch.IsFileTimeout()) {
                    WriteLog("[%s] time out and recreate file", m_szLoginIP.c_str());
                    if (ch.m_nChannelState == CHANNEL_RECORDING) ch.SwitchRecord();
                }
                if (mayStart()) ch.StartRecord();
            }
        } else if (restart) {
            continue;
        }
        const ChannelState state = ch.m_nChannelState;
        if (state != m_nLastState[static_cast<std::size_t>(i)] ||
            ch.HasDiskFault() != m_bLastDiskFault[static_cast<std::size_t>(i)]) {
            PostChannelState(i, state);
        } else {
            // A reason may change while the state stays (waiting, then refused).
            PublishChannel(i);
        }
    }
}

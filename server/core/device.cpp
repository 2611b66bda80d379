/*
 * Turns one device's database record into login data and runs that device's connection on its own
 * thread. SetDeviceInfo and SetUserPassword call ApplyLoginData, which refuses a bad IP, channel
 * count or credential; a refused device never starts a thread. Start launches HeartbeatThreadProc
 * with a shared reference. Stop signals the thread and waits a bounded time, then hands a thread
 * that is still running to the reaper, whose OnThreadReaped callback runs any start that was
 * pending. m_csLife guards the thread handle and its alive and pending flags. Channel changes
 * reach the state publisher through PostChannelState and PublishChannel, which are both silenced
 * while m_bStopRequested is set.
 */
#include "server/core/device.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "server/app_state.h"
#include "server/core/device_reaper.h"
#include "server/core/state_file.h"
#include "server/core/state_sink.h"
#include "server/write_log.h"

namespace {

// A text from the database made safe for one diagnostic line: printable ASCII only, cut short.
std::string printable(const std::wstring& text) {
    // The loop stops at 31 output characters, and anything outside printable ASCII becomes '?':
    // L"cam\tA" gives "cam?A".
    constexpr std::size_t kMaxChars = 31;
    std::string out;
    for (wchar_t c : text) {
        if (out.size() >= kMaxChars) break;
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

// The narrow copy of a credential, or none when it is too long or cannot be converted: such a
// text is refused, never cut.
bool narrowCredential(const std::wstring& text, std::string& out) {
    out.clear();
    // A text that is too long is refused before conversion, and out stays empty because it was
    // cleared just above.
    if (text.size() > kDeviceTextChars) return false;
    // Sized for UTF-8: 31 characters of up to 4 bytes each and the NUL.
    char buf[kDeviceTextChars * 4 + 1];
    // Any conversion result other than ok refuses the text, and out stays empty.
    if (WideToOemBuf(text, buf, sizeof(buf)) != ConvResult::ok) return false;
    out = buf;
    return true;
}

}  // namespace

CDevice::CDevice() = default;

CDevice::~CDevice() {
    // The device thread holds a reference while it runs, so a thread still held here has ended,
    // unless this is that thread letting go of the last reference: then the reaper joins it.
    if (m_hDeviceThread.joinable()) {
        // A thread cannot join itself (std::thread::join would throw), so the reaper joins it; the
        // weak pointer is empty because this device is being destroyed.
        if (m_hDeviceThread.get_id() == std::this_thread::get_id()) {
            DeviceReaper::Instance().Adopt(std::move(m_hDeviceThread), {});
        } else {
            m_hDeviceThread.join();
        }
    }
}

std::string CDevice::LogIp() const {
    // When ApplyLoginData refused the IP, m_szLoginIP is empty, so the log shows the sanitized
    // database text instead.
    return m_szLoginIP.empty() ? printable(m_DeviceInfo.IPAddr) : m_szLoginIP;
}

void CDevice::SetDeviceInfo(const __DeviceInfo& info) {
    // The record is stored first so that CreateChannels gives each channel this device's IP.
    m_DeviceInfo = info;
    if (m_DeviceInfo.DevName.size() > kDevNameChars) m_DeviceInfo.DevName.resize(kDevNameChars);
    const bool channelsOk = info.ChNum >= 1 && info.ChNum <= kMaxDeviceChannels;
    // A count outside 1 to kMaxDeviceChannels creates no channels; ApplyLoginData then refuses the
    // device with the channel-count reason.
    CreateChannels(channelsOk ? info.ChNum : 0);
    m_nLoginPort = info.Port;
    ApplyLoginData();
}

void CDevice::CreateChannels(int count) {
    // Negative counts become 0. Both per-channel arrays are sized to match, because
    // PostChannelState indexes all three by the same i.
    count = std::clamp(count, 0, kMaxDeviceChannels);
    m_pChannels.clear();
    m_nLastState.assign(static_cast<std::size_t>(count), CHANNEL_IDLE);
    m_bLastDiskFault.assign(static_cast<std::size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        auto channel = std::make_unique<CChannel>();
        channel->SetIP(m_DeviceInfo.IPAddr);
        m_pChannels.push_back(std::move(channel));
    }
}

bool CDevice::SetUserPassword(const wchar_t* user, const wchar_t* password) {
    m_DeviceInfo.UserName = user ? user : L"";
    m_DeviceInfo.Password = password ? password : L"";
    ApplyLoginData();
    // The result reflects the whole record: a bad IP or channel count also makes it false, not
    // only the credentials.
    return !IsRefused();
}

void CDevice::ApplyLoginData() {
    // The refusal is rebuilt from scratch, so corrected credentials clear an earlier refusal. The
    // first failing check wins, in the order IP, channel count, user, password, rules.
    m_strRefused.clear();
    m_szLoginIP.clear();
    if (IsValidDeviceIp(m_DeviceInfo.IPAddr)) {
        m_szLoginIP = WideToUtf8(m_DeviceInfo.IPAddr);
    } else {
        m_strRefused = "IP address is not dotted IPv4 text";
    }
    if (m_strRefused.empty() &&
        (m_DeviceInfo.ChNum < 1 || m_DeviceInfo.ChNum > kMaxDeviceChannels)) {
        m_strRefused = "channel count " + std::to_string(m_DeviceInfo.ChNum) + " is not 1 to 99";
    }
    // The narrow copy is still made when an earlier check has already refused the device; only the
    // reason is kept from the first failure.
    if (!narrowCredential(m_DeviceInfo.UserName, m_szLoginUser) && m_strRefused.empty()) {
        m_strRefused = "user name longer than 31 characters or not valid text";
    }
    if (!narrowCredential(m_DeviceInfo.Password, m_szLoginPassword) && m_strRefused.empty()) {
        m_strRefused = "password longer than 31 characters or not valid text";
    }
    if (m_strRefused.empty()) {
        if (auto problem = device_rules::CredentialsProblem(m_szLoginUser, m_szLoginPassword))
            m_strRefused = std::move(*problem);
    }
    if (!m_strRefused.empty()) {
        // The offline state is stored directly, without posting an event.
        for (auto& channel : m_pChannels) channel->m_nChannelState = CHANNEL_OFFLINE;
    }
}

bool CDevice::IsRefused() const { return !m_strRefused.empty(); }

std::string CDevice::RefusalReason() const { return m_strRefused; }

bool CDevice::IsThreadRunning() const {
    // m_csLife guards m_bThreadAlive, m_bStartPending and m_hDeviceThread.
    std::lock_guard lock(m_csLife);
    return m_bThreadAlive;
}

bool CDevice::IsStartPending() const {
    std::lock_guard lock(m_csLife);
    return m_bStartPending;
}

void CDevice::Start() {
    // The touch comes first, so even a refused start gives the client a new state.
    tessly::StatePublisher::Instance().TouchDevice(m_DeviceInfo.DevID);
    if (IsRefused()) {
        WriteLog("[%s] device %d not started: %s", LogIp().c_str(), m_DeviceInfo.DevID,
                 m_strRefused.c_str());
        for (int i = 0; i < ChannelCount(); ++i) {
            m_pChannels[static_cast<std::size_t>(i)]->SetNote(tessly::ChannelNote::failure,
                                                              "not started: " + m_strRefused);
            SetChannelState(i, CHANNEL_OFFLINE);
        }
        return;
    }
    std::lock_guard lock(m_csLife);
    // Thread flagged alive: it is either ended and joinable, running with no stop signalled, or
    // ending, in which case it is held here or by the reaper after Stop.
    if (m_bThreadAlive) {
        const bool ours = m_hDeviceThread.joinable();
        if (ours && m_hThreadDone.isSet()) {
            // Ended on a stop event without a Stop: joined at once.
            m_hDeviceThread.join();
            m_bThreadAlive = false;
        } else if (ours && !m_hDeviceStop.isSet() && !theApp.m_hStopEvent.isSet()) {
            // Nothing was signalled, so the current thread goes on serving the device.
            return;  // running already
        } else {
            // The previous thread is still ending: a camera must not silently stay unrecorded.
            m_bStartPending = true;
            WriteLog("[%s] start pending: the previous device thread is still running",
                     LogIp().c_str());
            // OnThreadReaped runs this start once the reaper has joined the old thread.
            return;
        }
    }
    // No thread of this device runs: the channels are ours to reset.
    for (auto& channel : m_pChannels) channel->ForgetStartFailures();
    m_bNeedLogin = 1;
    // The events are reset before the new thread exists; a done event left set by the last run
    // would otherwise make Stop's wait return at once.
    m_hThreadDone.reset();
    m_hDeviceStop.reset();
    m_nTickCount = 0;
    m_bThreadAlive = true;
    // ThreadStarted is paired with the ThreadEnded call at the end of HeartbeatThreadProc.
    DeviceReaper::Instance().ThreadStarted();
    // shared_from_this requires this device to be owned by a shared_ptr, as the device map owns
    // it.
    m_hDeviceThread = std::thread(&CDevice::HeartbeatThreadProc, shared_from_this());
}

void CDevice::Stop() {
    m_hDeviceStop.set();
    {
        std::lock_guard lock(m_csLife);
        // Clearing the pending flag keeps a stopped device from being restarted by the reaper.
        m_bStartPending = false;
    }
    // The wait runs without m_csLife held and is bounded by the scaled kDeviceStopWait.
    const bool ended = m_hThreadDone.wait(platform::scaled(kDeviceStopWait));
    std::thread thread;
    {
        std::lock_guard lock(m_csLife);
        thread = std::move(m_hDeviceThread);
        // A thread that did not end keeps m_bThreadAlive true until OnThreadReaped clears it.
        if (thread.joinable() && ended) {
            thread.join();
            m_bThreadAlive = false;
        }
    }
    if (thread.joinable()) {
        WriteLog("[%s] device thread still running after the stop wait; handed to the reaper",
                 LogIp().c_str());
        DeviceReaper::Instance().Adopt(std::move(thread), weak_from_this());
    }
    // The disconnect event is written on every Stop, even when no thread was running.
    CServerDB::GetInstance()->WriteEvent(kLogDisconnected, m_DeviceInfo.IPAddr, 0);
}

void CDevice::OnThreadReaped() {
    bool startNow = false;
    {
        std::lock_guard lock(m_csLife);
        // A thread started since (by a start that found this one ended) keeps the device alive.
        if (!m_hDeviceThread.joinable()) m_bThreadAlive = false;
        // The pending flag is read and cleared in one step under the lock, so a pending start runs
        // at most once.
        startNow = std::exchange(m_bStartPending, false);
    }
    if (!startNow || !theApp.m_bRecording) return;
    std::lock_guard mapLock(theApp.m_csDeviceMap);
    const auto it = theApp.m_mapDevice.find(m_DeviceInfo.DevID);
    // A device that was deleted or replaced in the map is not restarted; the map lock stays held
    // through Start.
    if (it == theApp.m_mapDevice.end() || it->second.get() != this) return;
    WriteLog("[%s] previous device thread ended; starting the pending start", LogIp().c_str());
    Start();
}

void CDevice::HeartbeatThreadProc(std::shared_ptr<CDevice> self) {
    self->Heartbeat();
    // Stop's wait and Start's check for a finished thread both read this event.
    self->m_hThreadDone.set();
    // The last reference may go here; the destructor then hands this thread to the reaper.
    self.reset();
    DeviceReaper::Instance().ThreadEnded();
}

void CDevice::SetChannelState(int i, ChannelState state) {
    // The state is stored even while a stop is requested; PostChannelState then returns without
    // doing anything.
    m_pChannels[static_cast<std::size_t>(i)]->m_nChannelState = state;
    PostChannelState(i, state);
}

void CDevice::PostChannelState(int i, ChannelState state) {
    // During a stop, neither the stored state, the last-state arrays nor the event are updated.
    if (m_bStopRequested) return;
    CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
    ch.m_nChannelState = state;
    m_nLastState[static_cast<std::size_t>(i)] = state;
    const bool diskFault = ch.HasDiskFault();
    m_bLastDiskFault[static_cast<std::size_t>(i)] = diskFault;
    tessly::postChannelState(
        tessly::ChannelStateEvent{m_DeviceInfo.IPAddr, i, state, m_DeviceInfo.DevID, diskFault});
    PublishChannel(i);
}

void CDevice::PublishChannel(int i) {
    if (m_bStopRequested) return;
    const CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
    tessly::PublishedChannel row;
    row.devId = m_DeviceInfo.DevID;
    row.ip = LogIp();
    row.port = m_DeviceInfo.Port;
    row.channel = i;
    row.state = ch.m_nChannelState;
    row.note = ch.m_note;
    row.reason = ch.m_strReason;
    tessly::StatePublisher::Instance().SetChannel(std::move(row));
}

void CDevice::NoteLoginFailure(const char* what) {
    // A lasting error gives the failure note, and any other error gives retrying.
    const std::string reason = LoginFailureText(m_nLoginError, m_nLoginPort);
    const auto note = IsLastingLoginFailure(m_nLoginError) ? tessly::ChannelNote::failure
                                                           : tessly::ChannelNote::retrying;
    // The comparison runs before Note records the new reason. The log line is written only when
    // Note returns true.
    const bool changed = reason != m_loginFailures.Reason();
    if (m_loginFailures.Note(reason, platform::clock()->epochSeconds())) {
        WriteLog("[%s] %s: %s (%d in a row)", LogIp().c_str(), what, reason.c_str(),
                 m_loginFailures.Count());
    }
    for (int i = 0; i < ChannelCount(); ++i) {
        CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
        // A channel already showing this reason and note is not published again, so repeated
        // identical failures publish nothing new.
        if (!changed && ch.m_strReason == reason && ch.m_note == note) continue;
        ch.SetNote(note, reason);
        PublishChannel(i);
    }
}

void CDevice::NoteLoginSuccess(const char* what) {
    if (const int failed = m_loginFailures.Clear(); failed > 0) {
        WriteLog("[%s] %s after %d failed log-ins", LogIp().c_str(), what, failed);
    } else {
        WriteLog("[%s] %s", LogIp().c_str(), what);
    }
    for (auto& ch : m_pChannels) {
        // A channel whose start was refused keeps its note.
        if (!ch->IsStartRefused()) ch->SetNote(tessly::ChannelNote::none);
    }
}

bool CDevice::Login() {
    // Clearing the stop flag lets state posts flow again after a stop.
    m_bStopRequested = 0;
    if (!m_bServerInfo) {
        m_hLogin = kw_net_initServerInfo(m_szLoginIP.c_str(), m_nLoginPort, m_szLoginUser.c_str(),
                                         m_szLoginPassword.c_str());
        if (m_hLogin == 0) {
            m_nLoginError = KW_NET_ERR_ARGUMENT;
            return false;  // m_bNeedLogin stays: the next tick tries again
        }
        m_bServerInfo = 1;
    }
    // The flag is cleared before userLogin, so only a failed initServerInfo leaves it set. Login
    // leaves failure notes to Connect.
    m_bNeedLogin = 0;
    if (const int r = kw_net_userLogin(m_hLogin); r != 0) {
        m_nLoginError = r;
        return false;
    }
    m_bLoggedIn = 1;
    NoteLoginSuccess("Login success");
    return true;
}

bool CDevice::ReLogin() {
    // An already logged-in device makes no attempt and returns false.
    if (m_bLoggedIn) return false;
    if (m_hLogin == 0) {
        m_hLogin = kw_net_initServerInfo(m_szLoginIP.c_str(), m_nLoginPort, m_szLoginUser.c_str(),
                                         m_szLoginPassword.c_str());
        if (m_hLogin == 0) {
            m_nLoginError = KW_NET_ERR_ARGUMENT;
            NoteLoginFailure("ReLogin failed");
            return false;
        }
        m_bServerInfo = 1;
    }
    if (const int r = kw_net_userLogin(m_hLogin); r != 0) {
        m_nLoginError = r;
        NoteLoginFailure("ReLogin failed");
        return false;
    }
    // Unlike Login, ReLogin notes its own failures and success.
    NoteLoginSuccess("ReLogin success");
    m_bLoggedIn = 1;
    m_bStopRequested = 0;
    return true;
}

void CDevice::Logout() {
    WriteLog("[%s] logout", m_szLoginIP.c_str());
    if (m_hLogin != 0) {
        if (m_bLoggedIn) {
            kw_net_userLogout(m_hLogin);
            m_bLoggedIn = 0;
        }
        if (m_bServerInfo) {
            kw_net_deinitServerInfo(m_hLogin);
            m_hLogin = 0;
            m_bServerInfo = 0;
        }
    }
    // During a stop, the channel states are left as they are, since posting them would be skipped
    // anyway.
    if (!m_bStopRequested) {
        for (int i = 0; i < ChannelCount(); ++i) {
            m_pChannels[static_cast<std::size_t>(i)]->SetNote(tessly::ChannelNote::none);
            SetChannelState(i, CHANNEL_IDLE);
        }
    }
    m_bNeedLogin = 1;
    // Setting the done event here also satisfies Stop's wait.
    m_hThreadDone.set();
}

void CDevice::Connect() {
    if (!Login()) {
        NoteLoginFailure("login failed");
        // After a failed log-in, every channel is posted offline, which lets Connect reopen it
        // later.
        for (int i = 0; i < ChannelCount(); ++i) {
            m_pChannels[static_cast<std::size_t>(i)]->m_nChannelState = CHANNEL_OFFLINE;
            PostChannelState(i, CHANNEL_OFFLINE);
        }
        return;
    }
    CServerDB::GetInstance()->WriteEvent(kLogConnected, m_DeviceInfo.IPAddr, 0);
    // Every channel whose stream is not open, so a device whose earlier log-in failed (its
    // channels offline) records as soon as a log-in succeeds.
    for (int i = 0; i < ChannelCount(); ++i) {
        if (m_pChannels[static_cast<std::size_t>(i)]->m_bStreamOpen) continue;
        if (OpenChannel(i)) {
            // The posted state is whatever OpenChannel and StartRecord left on the channel.
            PostChannelState(i, m_pChannels[static_cast<std::size_t>(i)]->m_nChannelState);
        } else {
            WriteLog("[%s] connection error", m_szLoginIP.c_str());
            m_pChannels[static_cast<std::size_t>(i)]->SetNote(tessly::ChannelNote::retrying,
                                                              "its stream cannot be opened");
            PostChannelState(i, CHANNEL_OFFLINE);
        }
    }
}

bool CDevice::OpenChannel(int i) {
    CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
    // Init runs before the checks, so it also runs when the call returns false for a missing
    // handle or an open stream.
    ch.Init(i);
    if (m_hLogin == 0 || ch.m_bStreamOpen) return false;
    ch.m_hLogin = m_hLogin;
    if (!ch.OpenStream()) return false;
    if (ch.IsRecordTime()) {
        ch.StartRecord();
    } else if (!ch.IsStartRefused()) {
        // Outside record time, the stream stays open with a plan note, unless the start was
        // refused.
        ch.SetNote(tessly::ChannelNote::plan, kReasonOutsidePlan);
    }
    return true;
}

void CDevice::CloseChannel(int i) {
    CChannel& ch = *m_pChannels[static_cast<std::size_t>(i)];
    // Recording is stopped and the stream-started flag cleared even when no stream is open. The
    // idle state is stored but not posted.
    ch.StopRecord();
    ch.m_bStreamStarted = 0;
    if (ch.m_bStreamOpen) {
        ch.m_bStreamOpen = 0;
        kw_net_closeChannelStream(m_hLogin, i, kStreamLinkMode, kStreamReserved);
        WriteLog("[%s] Stop stream", ch.m_szIPA.c_str());
    }
    ch.m_nChannelState = CHANNEL_IDLE;
}

void CDevice::CloseAllChannels() {
    for (int i = 0; i < ChannelCount(); ++i) {
        if (m_pChannels[static_cast<std::size_t>(i)]->m_bStreamOpen) CloseChannel(i);
    }
}

void CDevice::SyncTime() {
    // Nothing is sent unless logged in; the device's clock is set to this server's local time.
    if (!m_bLoggedIn) return;
    const platform::LocalTime t = platform::localNow();
    const __NetTime time{t.year, t.month, t.day, t.hour, t.minute, t.second};
    kw_net_setSystemTime(m_hLogin, time);
}

void PublishDeviceMap() {
    std::vector<tessly::PublishedChannel> rows;
    for (const auto& [id, device] : theApp.m_mapDevice) {
        // Null entries and devices with zero channels add no rows.
        if (!device) continue;
        for (int i = 0; i < device->ChannelCount(); ++i) {
            const CChannel& ch = *device->m_pChannels[static_cast<std::size_t>(i)];
            tessly::PublishedChannel row;
            row.devId = id;
            // A refused device with no login IP shows its raw database IP converted to UTF-8, not
            // the sanitized LogIp text.
            row.ip = device->IsRefused() && device->m_szLoginIP.empty()
                         ? WideToUtf8(device->m_DeviceInfo.IPAddr)
                         : device->m_szLoginIP;
            row.port = device->m_DeviceInfo.Port;
            row.channel = i;
            row.state = ch.m_nChannelState;
            // Only refused devices get a note and reason here; rows for other devices carry
            // neither.
            if (device->IsRefused()) {
                row.note = tessly::ChannelNote::failure;
                row.reason = "not started: " + device->RefusalReason();
            }
            rows.push_back(std::move(row));
        }
    }
    tessly::StatePublisher::Instance().SetDevices(rows);
}

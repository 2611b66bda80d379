#include "server/core/channel.h"

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/device_rules.h"
#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "server/app_state.h"
#include "server/write_log.h"

namespace {

constexpr std::size_t kMaxIpChars = device_rules::kMaxIpChars;
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerDay = 24 * kSecondsPerHour;

int secondsOfDay(int hour, int minute, int second) {
    return hour * kSecondsPerHour + minute * kSecondsPerMinute + second;
}

int secondsOfDay(const __PeriodTime& t) { return secondsOfDay(t.nHour, t.nMinute, t.nSecond); }

// A drive root as the recording control publishes it: a letter, a colon and a backslash.
bool isDriveRoot(const std::wstring& root) {
    return root.size() == 3 && std::iswalpha(static_cast<wint_t>(root[0])) && root[1] == L':' &&
           root[2] == L'\\';
}

// A channel folder made for a file that never came is removed again, so the player and the
// oldest-day deletion find no empty channel. Only this channel's own folder: the day folder is
// shared with the other channels, which may be creating theirs at the same moment.
void removeIfEmpty(const std::wstring& dir) {
    const auto native = platform::toNativePath(dir);
    std::error_code ignored;
    if (native && std::filesystem::is_empty(*native, ignored)) {
        std::filesystem::remove(*native, ignored);
    }
}

}  // namespace

bool IsInPeriods(const __DaySchedule& day, int hour, int minute, int second) {
    const int now = secondsOfDay(hour, minute, second);
    for (int k = 0; k < kPeriodsPerDay; ++k) {
        if (secondsOfDay(day.start[k]) <= now && now < secondsOfDay(day.end[k])) return true;
    }
    return false;
}

bool IsValidDeviceIp(const std::wstring& ip) {
    if (ip.empty() || ip.size() > kMaxIpChars) return false;
    for (wchar_t c : ip) {
        if (c != L'.' && (c < L'0' || c > L'9')) return false;
    }
    return !device_rules::IpProblem(WideToUtf8(ip));
}

CChannel::CChannel() : m_nLastDay(platform::localNow().day) {}

bool CChannel::SetIP(const std::wstring& ip) {
    m_szIP.clear();
    m_szIPA.clear();
    if (!IsValidDeviceIp(ip)) return false;
    m_szIP = ip;
    m_szIPA = WideToUtf8(ip);
    return true;
}

void CChannel::Init(int channel) {
    m_nChannel = channel;
    m_nLastDay = platform::localNow().day;
}

bool CChannel::MakeRecordPath() {
    // Folder and file must name the same moment, so the clock is read once.
    const platform::LocalTime t = platform::localNow();
    m_nLastDay = t.day;
    m_szRecordDir.clear();
    m_szRecordFile.clear();
    m_szRecordFileUtf8.clear();
    const std::wstring disk = theApp.GetCurDisk();
    // Without a valid IP or a drive root the path could leave RecordFiles or land in the
    // working folder.
    if (m_szIP.empty() || !isDriveRoot(disk)) return false;

    wchar_t dir[260];
    std::swprintf(dir, std::size(dir), L"%ls%ls\\%d%02d%02d\\IP_%ls-CH_%02d\\", disk.c_str(),
                  kRecordFolder, t.year, t.month, t.day, m_szIP.c_str(), m_nChannel);
    m_szRecordDir = dir;
    // A folder that cannot be created is not reported here: the library's start fails instead.
    CreateMultiDir(m_szRecordDir);

    wchar_t file[260];
    std::swprintf(file, std::size(file), L"%ls%02d%02d%02d%ls", m_szRecordDir.c_str(), t.hour,
                  t.minute, t.second, kRecordExtension);
    m_szRecordFile = file;
    m_szRecordFileUtf8 = WideToUtf8(m_szRecordFile);
    return true;
}

bool CChannel::OpenStream() {
    if (m_bStreamOpen) return false;
    if (kw_net_openChannelStream(m_hLogin, m_nChannel, kStreamLinkMode,
                                 theApp.m_VideoConfig.nStreamType, kStreamReserved) != 0) {
        return false;
    }
    // Counted open even if the start below fails, so the device's close still closes it.
    m_bStreamOpen = 1;
    if (kw_net_startChannelStream(m_hLogin, m_nChannel, kStreamLinkMode, kStreamVideoOn) != 0) {
        WriteLog("[%s] open stream fail", m_szIPA.c_str());
        return false;
    }
    // A channel whose stream was refused keeps its error state until a start succeeds; one whose
    // disk failed shows the disk fault beside "Ready".
    m_nChannelState = m_bStartRefused && !m_bDiskFault ? CHANNEL_OFFLINE : CHANNEL_READY;
    m_bStreamStarted = 1;
    if (!m_bStartRefused) SetNote(tessly::ChannelNote::none);
    return true;
}

bool CChannel::IsRecordTime() const {
    const platform::LocalTime t = platform::localNow();
    if (t.weekday < 0 || t.weekday >= kDaysPerWeek) return false;
    return IsInPeriods(m_Schedule[static_cast<std::size_t>(t.weekday)], t.hour, t.minute, t.second);
}

bool CChannel::IsRecordTimeNextSecond() const {
    const platform::LocalTime t = platform::localNow();
    if (t.weekday < 0 || t.weekday >= kDaysPerWeek) return false;
    int next = secondsOfDay(t.hour, t.minute, t.second) + 1;
    int weekday = t.weekday;
    if (next == kSecondsPerDay) {
        next = 0;
        weekday = (weekday + 1) % kDaysPerWeek;
    }
    return IsInPeriods(m_Schedule[static_cast<std::size_t>(weekday)], next / kSecondsPerHour,
                       next % kSecondsPerHour / kSecondsPerMinute, next % kSecondsPerMinute);
}

bool CChannel::IsFileTimeout() const {
    if (m_nFileHour == -1 || m_nFileMinute == -1 || m_nFileSecond == -1) return false;
    const platform::LocalTime t = platform::localNow();
    // A difference of times of day: negative after midnight, where the change of day starts
    // the new file instead.
    const int age = secondsOfDay(t.hour, t.minute, t.second) -
                    secondsOfDay(m_nFileHour, m_nFileMinute, m_nFileSecond);
    int limit = kFileSeconds20Min;
    switch (theApp.m_VideoConfig.switchDiskTime) {
        case 0:
            limit = kFileSeconds5Min;
            break;
        case 1:
            limit = kFileSeconds10Min;
            break;
        default:
            break;
    }
    return age >= limit;
}

bool CChannel::StartAllowed(std::int64_t now) const {
    if (m_nStartFailures == 0 || theApp.GetCurDisk() != m_szFailedDisk) return true;
    // A clock set back by more than the longest wait must not stop the retries.
    return now >= m_nNextStartTry || m_nNextStartTry - now > kStartRetryMaxSeconds;
}

void CChannel::NoteStartFailure(std::int64_t now, int code, std::string reason) {
    ++m_nStartFailures;
    m_szFailedDisk = theApp.GetCurDisk();
    std::int64_t wait = kStartRetryMaxSeconds;
    if (m_nStartFailures <= 6) wait = std::min<std::int64_t>(1LL << (m_nStartFailures - 1), wait);
    // The library asks a camera whose stream it cannot record no more often than this.
    if (code == KW_NET_ERR_UNSUPPORTED) wait = kRefusedStreamRetry.count();
    m_nNextStartTry = now + wait;
    // A drive that went away fails the start with whatever the library makes of a path it cannot
    // resolve; the disk is at fault, and the operator is told so.
    const bool driveAbsent =
        code != 0 && isDriveRoot(m_szFailedDisk) && !platform::driveFolder(m_szFailedDisk[0]);
    if (driveAbsent) {
        reason = DriveAbsentText(WideToUtf8(m_szFailedDisk));
    } else if (IsDiskFault(code)) {
        reason = DiskRefusalText(WideToUtf8(m_szFailedDisk));
    }
    const bool diskFault = driveAbsent || IsDiskFault(code);
    // A failure that lasts until someone acts keeps its reason; others may pass on their own.
    const bool lasting = diskFault || IsStartRefusal(code) || code == 0;
    if (diskFault) {
        // The state stays, as after any failed start, but the window must not say just "Ready"
        // for a channel whose disk refuses it, nor blame the connection.
        m_bStartRefused = 1;
        m_bDiskFault = true;
    } else if (IsStartRefusal(code)) {
        // The window must not say "Ready" for a channel that cannot record.
        m_bStartRefused = 1;
        m_bDiskFault = false;
        m_nChannelState = CHANNEL_OFFLINE;
    }
    SetNote(lasting ? tessly::ChannelNote::failure : tessly::ChannelNote::retrying, reason);
    if (m_startFailures.Note(reason, now)) {
        WriteLog("[%s] channel %d: start Record failed: %s (%d in a row, next try in %lld s)%s%s",
                 m_szIPA.c_str(), m_nChannel, reason.c_str(), m_startFailures.Count(),
                 static_cast<long long>(wait), code != 0 ? ",path:" : "",
                 code != 0 ? m_szRecordFileUtf8.c_str() : "");
    }
}

bool CChannel::StartRecord() {
    std::lock_guard lock(m_csRecord);
    if (m_bRecordStarted) return false;
    const std::int64_t now = platform::clock()->epochSeconds();
    if (!StartAllowed(now)) return false;
    const bool havePath = MakeRecordPath();
    if (m_hLogin == 0) return false;
    if (!havePath) {
        NoteStartFailure(now, 0, "no recording disk, or no valid device IP");
        return false;
    }
    const int r =
        kw_net_startRecord(m_hLogin, m_nChannel, m_szRecordFileUtf8.c_str(), kRecordFileType);
    if (r == KW_NET_ERR_NOT_READY) {
        // The stream is still opening or its first key frame has not come: no failure, no
        // back-off, so the first file starts at the first tick the stream is ready.
        removeIfEmpty(m_szRecordDir);
        if (!m_bStartRefused) SetNote(tessly::ChannelNote::waiting, kReasonWaitingForStream);
        return false;
    }
    if (r != 0) {
        removeIfEmpty(m_szRecordDir);
        NoteStartFailure(now, r, StartFailureText(r));
        return false;
    }
    WriteLog("[%s] start Record success,path:%s", m_szIPA.c_str(), m_szRecordFileUtf8.c_str());
    if (m_nStartFailures > 0) {
        WriteLog("[%s] recording again after %d failed starts", m_szIPA.c_str(), m_nStartFailures);
    }
    m_startFailures.Clear();
    m_nStartFailures = 0;
    m_bStartRefused = 0;
    m_bDiskFault = false;
    SetNote(tessly::ChannelNote::none);
    MarkFileStart();
    m_bRecordStarted = 1;
    m_nChannelState = CHANNEL_RECORDING;
    return true;
}

void CChannel::SwitchRecord() {
    {
        std::lock_guard lock(m_csRecord);
        if (!m_bRecordStarted) return;
        // The current file stays the channel's until the library makes the new one.
        std::wstring dir = m_szRecordDir;
        std::wstring file = m_szRecordFile;
        std::string fileUtf8 = m_szRecordFileUtf8;
        int r = KW_NET_ERR_ARGUMENT;
        if (m_hLogin != 0 && MakeRecordPath()) {
            r = kw_net_startRecord(m_hLogin, m_nChannel, m_szRecordFileUtf8.c_str(),
                                   kRecordFileType);
        }
        if (r == KW_NET_OK) {
            WriteLog("[%s] switch Record,path:%s", m_szIPA.c_str(), m_szRecordFileUtf8.c_str());
            if (m_bSwitchPending && m_szPendingDir != m_szRecordDir) removeIfEmpty(m_szPendingDir);
            m_bSwitchPending = 0;
            MarkFileStart();
            return;
        }
        if (r == KW_NET_ERR_NOT_READY) {
            // The camera's next key frame has not come: the old file records on. The new file's
            // folder stays for the next try (made and removed every tick, it would come and go
            // under the player's and the deletion's walks); a stop removes it when empty.
            if (m_bSwitchPending && m_szPendingDir != m_szRecordDir) removeIfEmpty(m_szPendingDir);
            m_bSwitchPending = 1;
            m_szPendingDir = m_szRecordDir;
            m_szRecordDir = std::move(dir);
            m_szRecordFile = std::move(file);
            m_szRecordFileUtf8 = std::move(fileUtf8);
            return;
        }
        if (!m_szRecordDir.empty()) removeIfEmpty(m_szRecordDir);
    }
    StopRecord();
}

void CChannel::ForgetStartFailures() {
    m_startFailures.Clear();
    m_nStartFailures = 0;
    m_nNextStartTry = 0;
    m_bStartRefused = 0;
    m_bDiskFault = false;
    SetNote(tessly::ChannelNote::none);
}

void CChannel::MarkFileStart() {
    const platform::LocalTime t = platform::localNow();
    m_nFileHour = t.hour;
    m_nFileMinute = t.minute;
    m_nFileSecond = t.second;
}

void CChannel::SetNote(tessly::ChannelNote note, std::string reason) {
    m_note = note;
    m_strReason = std::move(reason);
}

void CChannel::StopRecord() {
    std::lock_guard lock(m_csRecord);
    if (m_bSwitchPending) removeIfEmpty(m_szPendingDir);
    m_bSwitchPending = 0;
    if (m_bRecordStarted) {
        kw_net_stopRecord(m_hLogin, m_nChannel);
        m_bRecordStarted = 0;
        m_nFileHour = -1;
        m_nFileMinute = -1;
        m_nFileSecond = -1;
        WriteLog("[%s]To stop recording", m_szIPA.c_str());
    }
    m_nChannelState = CHANNEL_READY;
}

// The recorder of one video channel of a device: its weekly plan, the state of its stream and of
// its recording, and the file being written. Driven from the owning device's thread; the device
// network library writes the files.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/kwnet/kwnet.h"
#include "platform/sync/event.h"
#include "server/core/failure_reasons.h"
#include "server/core/state_file.h"

enum ChannelState {
    CHANNEL_IDLE = 1,       // stream closed
    CHANNEL_READY = 2,      // stream open and started, no file being written
    CHANNEL_RECORDING = 3,  // a file is being written
    CHANNEL_OFFLINE = 4,    // log-in failed or heartbeat lost
};

inline constexpr int kPeriodsPerDay = 4;
inline constexpr int kDaysPerWeek = 7;

struct __PeriodTime {
    std::int32_t nHour = 0;
    std::int32_t nMinute = 0;
    std::int32_t nSecond = 0;
};

// The plan of one weekday: the weekday, then the starts of periods 1 to 4, then their ends.
// A period is active from its start up to, not including, its end; it never spans midnight.
struct __DaySchedule {
    std::int32_t nWeek = 0;  // 0 = Sunday
    __PeriodTime start[kPeriodsPerDay];
    __PeriodTime end[kPeriodsPerDay];
};
static_assert(sizeof(__DaySchedule) == 25 * sizeof(std::int32_t));

using WeekSchedule = std::array<__DaySchedule, kDaysPerWeek>;

// Whether a period of the plan is active at that time of day.
bool IsInPeriods(const __DaySchedule& day, int hour, int minute, int second);

// The device IP goes into a folder name and the device library's log-in: only dotted IPv4 text
// of at most 15 characters that device_rules::IpProblem accepts.
bool IsValidDeviceIp(const std::wstring& ip);

// File lengths of switchDiskTime 0 and 1; any other index gives the last.
inline constexpr int kFileSeconds5Min = 300;
inline constexpr int kFileSeconds10Min = 600;
inline constexpr int kFileSeconds20Min = 1200;

// Constant arguments of the device network library's stream and record calls.
inline constexpr int kStreamLinkMode = 1;
inline constexpr int kStreamReserved = 0;
inline constexpr int kStreamVideoOn = 1;
inline constexpr int kRecordFileType = 1;

// A stream the library cannot record (no video, or a codec AVI cannot hold) is asked again this
// seldom; the library itself asks the camera no more often.
inline constexpr std::chrono::seconds kRefusedStreamRetry{60};

// After a failed start the next try waits 1 s, doubled for each failure in a row up to this; a
// line is written as RepeatedFailure says (the 1st, 2nd, 4th, 8th... failure, and when the reason
// changes). A recording disk that went away fails every start until it is back, and a line a
// second for each channel would fill the log. A start the library answers "not ready" (the stream
// is opening, or its first key frame has not come) is no failure: asked again at the next tick.
inline constexpr std::int64_t kStartRetryMaxSeconds = 60;

inline constexpr char kReasonWaitingForStream[] = "waiting for the stream's first picture";
inline constexpr char kReasonOutsidePlan[] = "outside its recording plan";

inline constexpr wchar_t kRecordFolder[] = L"RecordFiles";
inline constexpr wchar_t kRecordExtension[] = L".avi";

class CChannel {
public:
    CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    // False, leaving the channel without an IP (it then never builds a path), for anything but
    // dotted IPv4 text.
    bool SetIP(const std::wstring& ip);
    void Init(int channel);
    // Builds the folder and file names from one clock read and creates the folder. False, and
    // nothing created, when the channel has no valid IP or no recording disk is set.
    bool MakeRecordPath();
    bool OpenStream();
    bool IsRecordTime() const;
    // Whether the plan is active in the second after this one, the next weekday's plan at the
    // end of a day: a period that ends where the next begins (the last second of a plan that
    // runs to 23:59:59, and the next day's from 00:00:00) leaves one second inactive.
    bool IsRecordTimeNextSecond() const;
    bool IsFileTimeout() const;
    bool StartRecord();
    void StopRecord();
    // Why the channel does not record (the device thread's own; published in the state file).
    void SetNote(tessly::ChannelNote note, std::string reason = {});
    // The library refused the last start (IsStartRefusal), or the recording disk failed it
    // (HasDiskFault): the channel keeps that reason until a start succeeds, and the plan pass
    // asks again when the back-off allows. A refused stream shows CHANNEL_OFFLINE; a disk fault
    // leaves the state as it was (the disk, not the connection, is at fault).
    bool IsStartRefused() const { return m_bStartRefused != 0; }
    // Read by the main window too.
    bool HasDiskFault() const { return m_bDiskFault; }
    // A new start of the device (a start of recording, new credentials): the failures of the
    // last run say nothing of this one, so its first start is tried at once and its reason is
    // learned afresh. Only while no device thread runs.
    void ForgetStartFailures();
    // A new file while recording (file time-out, new day, new disk). The library hands over at the
    // camera's next key frame: until that has come it answers "not ready", the old file taking
    // every picture, and the switch stays pending (IsSwitchPending); the device loop asks again
    // every tick, and the call that the library takes makes the new file, named by that call's
    // second, so the name tells the file's first picture. When the library cannot switch, the
    // old file is closed and the next StartRecord starts anew.
    void SwitchRecord();
    bool IsSwitchPending() const { return m_bSwitchPending != 0; }

    int m_bRecordStarted = 0;
    int m_nChannel = -1;
    KW_HANDLE m_hLogin = 0;
    int m_nLastDay = 0;
    std::wstring m_szIP;
    std::string m_szIPA;
    platform::CriticalSection m_csRecord;
    // Written by the loaders and the plan dialogs only while recording is stopped.
    WeekSchedule m_Schedule{};
    int m_nFileHour = -1;
    int m_nFileMinute = -1;
    int m_nFileSecond = -1;
    int m_bStreamOpen = 0;
    int m_bStreamStarted = 0;
    // Read by the main window while the device thread changes it.
    std::atomic<ChannelState> m_nChannelState{CHANNEL_IDLE};
    std::wstring m_szRecordDir;
    std::wstring m_szRecordFile;
    std::string m_szRecordFileUtf8;
    tessly::ChannelNote m_note = tessly::ChannelNote::none;
    std::string m_strReason;
    // The stream's failures (disconnects, failed reopens), written as RepeatedFailure says.
    RepeatedFailure m_streamFailures;

private:
    // Whether a start may be tried now; a move to another disk ends the wait at once.
    bool StartAllowed(std::int64_t now) const;
    // code: kw_net_startRecord's result, 0 when the library was not asked.
    void NoteStartFailure(std::int64_t now, int code, std::string reason);
    // The file just started takes this second as its start, which the file time-out counts from.
    void MarkFileStart();

    int m_bStartRefused = 0;
    int m_bSwitchPending = 0;
    std::wstring m_szPendingDir;  // the folder a pending switch made for its file
    std::atomic<bool> m_bDiskFault{false};
    RepeatedFailure m_startFailures;

    int m_nStartFailures = 0;          // failed starts in a row
    std::int64_t m_nNextStartTry = 0;  // epoch seconds
    std::wstring m_szFailedDisk;       // the recording disk of those failures
};

// The recording search: for one day and one device, the manual recordings in the backup and
// record folders, the scheduled recordings in the server's recording tree on the flagged drives
// (channel folder CH_00 only), and the alarm recordings in the alarm folder.
//
// The search works on a copy of what it needs and hands each batch of paths to a sink; it never
// touches the window, so it can run on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "player/core/recording_disks.h"

// Playlist kinds: where a batch of files came from.
inline constexpr int PLAYLIST_RECORD = 1;  // manual
inline constexpr int PLAYLIST_PLAN = 2;    // scheduled
inline constexpr int PLAYLIST_ALARM = 3;   // alarm
inline constexpr int PLAYLIST_LOCAL = 4;   // opened or dropped by the user

// Kinds of a search, as a mask.
inline constexpr unsigned kSearchManual = 1;
inline constexpr unsigned kSearchScheduled = 2;
inline constexpr unsigned kSearchAlarm = 4;

inline constexpr wchar_t kRecordFolderName[] = L"RecordFiles";

// The mask of the search type combo's selection: 0 all kinds, 1 manual, 2 scheduled, 3 alarm;
// anything else (no selection) none.
unsigned SearchKindMask(int selection);

// "yyyymmdd".
std::wstring DateText(int year, int month, int day);

// The server's folder of a device's channel 0 on one day: root + "RecordFiles\date\IP_key-CH_00".
std::wstring ScheduledFolder(const std::wstring& root, const std::wstring& dateText,
                             const std::wstring& deviceKey);

// Every entry of the folder that is not a folder, as folder + "\" + name, in name order; one
// level only. A missing folder lists nothing.
void ListFiles(const std::wstring& folder, std::vector<std::wstring>& files);
// The entries whose names contain both texts, as folder + name (the configured folders end with
// a separator). An empty folder text names no folder and lists nothing.
void ListMatchingFiles(const std::wstring& folder, std::vector<std::wstring>& files,
                       const std::wstring& dateText, const std::wstring& deviceName);

struct SearchRequest {
    int year = 1970;
    int month = 0;
    int day = 1;
    unsigned kinds = 0;
    bool hasDevice = false;  // a device is selected
    std::wstring deviceKey;
    std::wstring deviceName;
    std::wstring backPath;
    std::wstring recordPath;
    std::wstring alarmPath;
    std::vector<__DiskInfo> disks;  // every drive, flagged as the disk file says
};

using SearchBatchSink = std::function<void(int kind, std::vector<std::wstring> paths)>;

// Runs the search, handing batches to the sink in this order: manual from the backup folder,
// manual from the record folder, scheduled per flagged drive, alarm. Stops early when cancel is
// set.
void SearchRecordings(const SearchRequest& request, const SearchBatchSink& sink,
                      const std::atomic<bool>& cancel);

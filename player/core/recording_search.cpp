/*
 * Finds one day's recordings of one device and hands them to a sink in batches. SearchRecordings
 * builds the date text once and then lists files for each requested kind. Manual and alarm folders
 * keep only names that contain both the date and the device name. Each flagged drive's scheduled
 * folder for the device is listed whole. Every listing goes through fileNames, so a path that
 * cannot be converted or a folder that cannot be opened yields an empty batch.
 */
#include "player/core/recording_search.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/text.h"
#include "platform/paths/paths.h"

namespace fs = std::filesystem;

namespace {

// The names of the entries of a folder that are not folders, in name order.
std::vector<std::wstring> fileNames(const std::wstring& folder) {
    std::vector<std::wstring> names;
    const auto native = platform::toNativePath(folder);
    if (!native) return names;
    std::error_code ec;
    fs::directory_iterator it(*native, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeEc;
        // The type is read with its own error code; an entry whose type cannot be read counts as
        // not a folder and is kept.
        if (it->is_directory(typeEc)) continue;
        // A name that Utf8ToWide cannot convert is left out of the list.
        if (auto name = Utf8ToWide(it->path().filename().string())) {
            names.push_back(std::move(*name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A device key names a folder of the recording tree; one that could step out of it is refused.
bool isPlainKey(const std::wstring& key) {
    // "A" passes, while "a/b", "..\x", "." and ".." are refused, so a key cannot lead
    // ScheduledFolder out of the date folder.
    return !key.empty() && key.find_first_of(L"\\/") == std::wstring::npos && key != L"." &&
           key != L"..";
}

}  // namespace

unsigned SearchKindMask(int selection) {
    switch (selection) {
        case 0:
            return kSearchManual | kSearchScheduled | kSearchAlarm;
        case 1:
            return kSearchManual;
        case 2:
            return kSearchScheduled;
        case 3:
            return kSearchAlarm;
        default:
            return 0;
    }
}

std::wstring DateText(int year, int month, int day) {
    wchar_t text[32];
    std::swprintf(text, sizeof text / sizeof text[0], L"%04d%02d%02d", year, month, day);
    return text;
}

std::wstring ScheduledFolder(const std::wstring& root, const std::wstring& dateText,
                             const std::wstring& deviceKey) {
    // The drive root already ends with a separator ("D:\"), so the folder name is appended
    // directly.
    return root + kRecordFolderName + L"\\" + dateText + L"\\IP_" + deviceKey + L"-CH_00";
}

void ListFiles(const std::wstring& folder, std::vector<std::wstring>& files) {
    // Unlike ListMatchingFiles, a separator is inserted here, because ScheduledFolder's result
    // ends without one.
    for (const std::wstring& name : fileNames(folder)) files.push_back(folder + L"\\" + name);
}

void ListMatchingFiles(const std::wstring& folder, std::vector<std::wstring>& files,
                       const std::wstring& dateText, const std::wstring& deviceName) {
    if (folder.empty()) return;
    for (const std::wstring& name : fileNames(folder)) {
        // Both texts may appear anywhere in the name; an empty device name matches every name that
        // holds the date.
        if (name.find(dateText) != std::wstring::npos &&
            name.find(deviceName) != std::wstring::npos) {
            files.push_back(folder + name);
        }
    }
}

void SearchRecordings(const SearchRequest& request, const SearchBatchSink& sink,
                      const std::atomic<bool>& cancel) {
    // Without a device, the sink is never called.
    if (!request.hasDevice) return;
    const std::wstring date = DateText(request.year, request.month, request.day);
    std::vector<std::wstring> files;

    if (request.kinds & kSearchManual) {
        // The backup folder comes before the record folder, and each gets its own batch, even an
        // empty one.
        for (const std::wstring* folder : {&request.backPath, &request.recordPath}) {
            if (cancel) return;
            // The previous batch was moved into the sink, so the vector is cleared to a known
            // empty state before reuse.
            files.clear();
            ListMatchingFiles(*folder, files, date, request.deviceName);
            sink(PLAYLIST_RECORD, std::move(files));
        }
    }
    if (request.kinds & kSearchScheduled) {
        // A refused key yields no scheduled batches at all; the alarm search still runs.
        if (isPlainKey(request.deviceKey)) {
            for (const __DiskInfo& disk : GetSelectedDisks(request.disks)) {
                if (cancel) return;
                files.clear();
                ListFiles(ScheduledFolder(disk.szRoot, date, request.deviceKey), files);
                sink(PLAYLIST_PLAN, std::move(files));
            }
        } else {
            std::fprintf(stderr, "Lumbrel: device key \"%s\" cannot name a recording folder\n",
                         WideToUtf8(request.deviceKey).c_str());
        }
    }
    if ((request.kinds & kSearchAlarm) && !cancel) {
        files.clear();
        ListMatchingFiles(request.alarmPath, files, date, request.deviceName);
        sink(PLAYLIST_ALARM, std::move(files));
    }
}

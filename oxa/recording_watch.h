// Finds the recordings the server finishes: every .avi file of the recording tree
// (<drive>/RecordFiles/<day>/<device channel>/) of every recording drive, once the recorder has
// closed it and released its lock, and hands each to a callback once. inotify tells of closed
// files and new folders; a rescan finds what was finished while nobody watched (at start, after
// an overflow of the event queue, and now and then for drives that came up later).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "oxa/failure.h"

namespace oxa {

// Levels of the recording tree below a drive folder.
inline constexpr int kDriveLevel = 0;
inline constexpr int kRecordFilesLevel = 1;
inline constexpr int kDayLevel = 2;
inline constexpr int kChannelLevel = 3;

// A file this short and not locked for this long is taken for a failed start and dropped.
inline constexpr std::chrono::seconds kShortFileGrace{30};
// At most this many files are handed over per pass, so a long backlog never floods the service.
inline constexpr std::size_t kMaxAsksPerPass = 64;

class RecordingWatch {
public:
    // Asks for the stamp of one finished file (native path); false to be called again later.
    using Ask = std::function<bool(const std::string& path)>;

    explicit RecordingWatch(Ask ask);
    ~RecordingWatch();
    RecordingWatch(const RecordingWatch&) = delete;
    RecordingWatch& operator=(const RecordingWatch&) = delete;

    bool Start(Failure& failure);
    // Walks the tree of every recording drive, watching its folders and taking its files.
    void Rescan();
    // Handles the events that arrive within the time, then tries the files still waiting.
    void Poll(std::chrono::milliseconds timeout);

    std::size_t AskedCount() const { return asked_.size(); }
    std::size_t WaitingCount() const { return waiting_.size(); }

private:
    void watchTree(const std::filesystem::path& dir, int level);
    void handleEvents();
    void retryWaiting();
    // Hands the file over when it is finished and not stamped yet; else it waits.
    void consider(const std::string& path);

    Ask ask_;
    int fd_ = -1;
    std::map<int, std::pair<std::filesystem::path, int>> watches_;  // descriptor: folder, level
    std::set<std::string> asked_;                                   // handed over or found stamped
    std::map<std::string, std::chrono::steady_clock::time_point> waiting_;  // since
    std::size_t asksThisPass_ = 0;
};

}  // namespace oxa

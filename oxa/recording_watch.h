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
// The service answers nothing and may lose a request (killed while it held it), so a rescan asks
// again for a finished file still without its stamp, once its last request is a whole rescan
// period old; after this many requests in all it gives up with a line.
inline constexpr int kMaxAsksPerFile = 3;
// A flood of folders (a rename storm under a day folder) must not take the user's whole inotify
// allowance, nor one of files the memory: beyond these, folders go unwatched and files unqueued,
// and the periodic rescan finds what they hold. The newest days are watched first, so the cap
// falls on old days, where nothing is written any more: a week of 256 channels on two drives
// takes about 3600 watches. A queue this long takes the service hours.
inline constexpr std::size_t kMaxWatches = 8192;
inline constexpr std::size_t kMaxWaiting = 10000;
// After an overflow of the event queue the tree is walked again, but not more often than this.
inline constexpr std::chrono::seconds kOverflowRescanGap{10};

// What became of a request for a stamp.
enum class AskResult {
    asked,
    later,    // not sent: to be asked again later
    refused,  // the service would refuse the file for what it is: never asked again
};

class RecordingWatch {
public:
    // Asks for the stamp of one finished file (native path).
    using Ask = std::function<AskResult(const std::string& path)>;

    explicit RecordingWatch(Ask ask);
    ~RecordingWatch();
    RecordingWatch(const RecordingWatch&) = delete;
    RecordingWatch& operator=(const RecordingWatch&) = delete;

    bool Start(Failure& failure);
    // Walks the tree of every recording drive, watching its folders and taking its files.
    void Rescan();
    // Handles the events that arrive within the time, then tries the files still waiting.
    void Poll(std::chrono::milliseconds timeout);

    // Files not asked for yet: still being written (once a rescan or an event has seen them), too
    // short so far, or not taken by the service.
    std::size_t WaitingCount() const { return waiting_.size(); }
    // Of those, the files finished and only waiting for their turn or the service.
    std::size_t FinishedWaitingCount() const;
    // Files asked for whose stamp is not written yet (a file found stamped is counted no more).
    std::size_t AwaitingStampCount();
    std::size_t WatchCount() const { return watches_.size(); }
    // Files still without a stamp after kMaxAsksPerFile requests.
    std::size_t GivenUpCount() const;
    // Files the service would refuse, not asked for.
    std::size_t RefusedCount() const;

private:
    // A file handed over, found stamped or refused (done).
    struct Asked {
        int times = 0;
        unsigned long rescan = 0;  // the rescan count at the last request
        bool done = false;
        bool refused = false;
    };

    void watchTree(const std::filesystem::path& dir, int level);
    void addWatch(const std::filesystem::path& dir, int level);
    void handleEvents();
    void retryWaiting();
    // Hands the file over when it is finished and not stamped yet; else it waits.
    void consider(const std::string& path);
    // At a rescan: asks again for a file handed over long enough ago and still not stamped.
    void reconsider(const std::string& path, Asked& asked);
    void wait(const std::string& path, std::chrono::steady_clock::time_point since);

    Ask ask_;
    int fd_ = -1;
    std::map<int, std::pair<std::filesystem::path, int>> watches_;  // descriptor: folder, level
    std::map<std::string, Asked> asked_;
    std::map<std::string, std::chrono::steady_clock::time_point> waiting_;  // since
    std::size_t asksThisPass_ = 0;
    unsigned long rescans_ = 0;
    bool rescanning_ = false;
    std::set<std::string> seen_;  // the files the rescan in progress found
    bool rescanDue_ = false;
    std::chrono::steady_clock::time_point lastRescan_{};
    bool watchLimitReported_ = false;
};

}  // namespace oxa

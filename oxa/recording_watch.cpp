/*
 * Watches the recording tree with one inotify descriptor and decides, per .avi file, when to ask
 * for its stamp. Rescan walks every drive through watchTree, adding watches level by level and
 * passing each file to consider. Poll reads events, which extend the tree or pass files to
 * consider, then retries the waiting files. consider sorts a file by stateOf into waiting_ (not
 * asked yet) or asked_ (handed over, found stamped, or refused); reconsider runs only during a
 * rescan and repeats requests. asksThisPass_ caps the requests made per Poll or Rescan.
 */
#include "oxa/recording_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stamp.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

constexpr char kRecordFolder[] = "RecordFiles";
constexpr char kRecordingExtension[] = ".avi";
// Folder levels report only subfolders created or moved in; IN_ONLYDIR makes the watch fail on
// anything that is not a directory.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// Channel folders report files closed after writing, files moved in, and deletions, which forget
// the file.
constexpr std::uint32_t kChannelEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;
constexpr std::size_t kEventBufferBytes = 64 * 1024;

// With n = 4, a bare ".avi" is not a recording; the name must have something before the extension.
bool isRecordingName(const std::string& name) {
    const std::size_t n = sizeof(kRecordingExtension) - 1;
    return name.size() > n && name.compare(name.size() - n, n, kRecordingExtension) == 0;
}

// The state of a file as far as stamping goes.
enum class FileState { gone, recording, tooShort, stamped, finished };

// The checks run in order, so a locked file counts as recording whatever its bytes. A nonzero byte
// at kStampOffset means stamped; a zero byte or a failed read means finished. O_NOFOLLOW makes a
// symlink fail to open and count as gone.
FileState stateOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return FileState::gone;
    struct stat st {};
    FileState state = FileState::finished;
    unsigned char first = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        state = FileState::gone;
    } else if (platform::isFileLocked(path)) {
        state = FileState::recording;
    } else if (st.st_size < kStampedFrom) {
        state = FileState::tooShort;
    } else if (::pread(fd, &first, 1, kStampOffset) == 1 && first != 0) {
        state = FileState::stamped;
    }
    ::close(fd);
    return state;
}

}  // namespace

RecordingWatch::RecordingWatch(Ask ask) : ask_(std::move(ask)) {}

RecordingWatch::~RecordingWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordingWatch::Start(Failure& failure) {
    // Non-blocking, so the read loop in handleEvents ends once the queue is drained.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        failure = {kExitFailed,
                   std::string("cannot watch the recording drives: ") + std::strerror(errno)};
        return false;
    }
    return true;
}

void RecordingWatch::Rescan() {
    asksThisPass_ = 0;
    // The count rises before the walk; a file asked for while rescans_ was N is asked again from
    // rescan N+2 on, leaving a whole rescan period between.
    ++rescans_;
    rescanDue_ = false;
    lastRescan_ = std::chrono::steady_clock::now();
    // While set, consider records every path it sees and sends files already asked for to
    // reconsider.
    rescanning_ = true;
    seen_.clear();
    for (wchar_t letter : platform::listDrives()) {
        if (const auto folder = platform::driveFolder(letter)) watchTree(*folder, kDriveLevel);
    }
    rescanning_ = false;
    // Files gone (deleted, or on a drive no longer mapped) are forgotten, so the set stays as
    // large as the recordings are many.
    std::erase_if(asked_, [this](const auto& entry) { return !seen_.count(entry.first); });
    seen_.clear();
}

// Refused files keep times at 0, so they are never counted here.
std::size_t RecordingWatch::GivenUpCount() const {
    return static_cast<std::size_t>(std::count_if(asked_.begin(), asked_.end(), [](const auto& e) {
        return e.second.done && e.second.times >= kMaxAsksPerFile;
    }));
}

std::size_t RecordingWatch::RefusedCount() const {
    return static_cast<std::size_t>(std::count_if(asked_.begin(), asked_.end(),
                                                  [](const auto& e) { return e.second.refused; }));
}

// Opens every waiting file, so the cost grows with the queue.
std::size_t RecordingWatch::FinishedWaitingCount() const {
    return static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(),
                      [](const auto& e) { return stateOf(e.first) == FileState::finished; }));
}

std::size_t RecordingWatch::AwaitingStampCount() {
    std::size_t count = 0;
    for (auto& [path, asked] : asked_) {
        // Skips done files and files first found already stamped (times 0).
        if (asked.done || asked.times == 0) continue;
        switch (stateOf(path)) {
            case FileState::stamped:
                // Marked done, the file is not counted again.
                asked.done = true;
                break;
            case FileState::finished:
                ++count;
                break;
            default:
                break;
        }
    }
    return count;
}

// Gives up at kMaxWatches, or when the kernel reports ENOSPC; either limit is reported once only.
// Other errors skip the folder silently.
void RecordingWatch::addWatch(const fs::path& dir, int level) {
    if (fd_ < 0) return;
    if (watches_.size() >= kMaxWatches) {
        if (!watchLimitReported_) {
            std::fprintf(stderr,
                         "OXA: watching %zu folders, the most it will; recordings in further "
                         "folders are found by the periodic rescan\n",
                         watches_.size());
        }
        watchLimitReported_ = true;
        return;
    }
    const int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                       level == kChannelLevel ? kChannelEvents : kFolderEvents);
    if (wd >= 0) {
        watches_[wd] = {dir, level};
    } else if (errno == ENOSPC && !watchLimitReported_) {
        std::fprintf(stderr,
                     "OXA: the user's inotify watches are used up (fs.inotify.max_user_watches); "
                     "recordings in further folders are found by the periodic rescan\n");
        watchLimitReported_ = true;
    }
}

void RecordingWatch::watchTree(const fs::path& dir, int level) {
    addWatch(dir, level);
    std::error_code ec;
    // Sorted, so older files are handed over first; days newest first, so the watches go where
    // the recorder writes.
    std::vector<fs::directory_entry> entries;
    // A listing error ends the listing with whatever entries were read so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    std::sort(entries.begin(), entries.end());
    if (level == kRecordFilesLevel) std::reverse(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (level == kChannelLevel) {
            // Files count only at channel level; at that level subfolders are not entered.
            if (isRecordingName(name) && entry.is_regular_file(ec)) consider(entry.path().string());
        } else if (entry.is_directory(ec) && !entry.is_symlink(ec) &&
                   (level != kDriveLevel || name == kRecordFolder)) {
            watchTree(entry.path(), level + 1);
        }
    }
}

void RecordingWatch::Poll(std::chrono::milliseconds timeout) {
    asksThisPass_ = 0;
    pollfd p{fd_, POLLIN, 0};
    // The descriptor is checked before poll, so without Start the call returns at once instead of
    // waiting.
    if (fd_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0) handleEvents();
    // rescanDue_ stays set until kOverflowRescanGap has passed since the last rescan.
    if (rescanDue_ && std::chrono::steady_clock::now() - lastRescan_ >= kOverflowRescanGap)
        Rescan();
    retryWaiting();
}

void RecordingWatch::handleEvents() {
    // Aligned so events can be read in place from the buffer.
    alignas(inotify_event) char buffer[kEventBufferBytes];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
        // EAGAIN once drained, or an error: either ends the handling.
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is its header plus ev->len name bytes, padding included.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Overflow events name no watch; lost events are made up for by a rescan.
            if (ev->mask & IN_Q_OVERFLOW) {
                rescanDue_ = true;
                continue;
            }
            const auto it = watches_.find(ev->wd);
            if (it == watches_.end()) continue;
            // The kernel removed the watch (folder deleted or unmounted); its descriptor number
            // may be reused later.
            if (ev->mask & IN_IGNORED) {
                watches_.erase(it);
                continue;
            }
            // Events without a name concern the watched folder itself.
            if (ev->len == 0) continue;
            const auto [dir, level] = it->second;
            const std::string name = ev->name;
            const std::string path = (dir / name).string();
            if (ev->mask & IN_ISDIR) {
                if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && level < kChannelLevel &&
                    (level != kDriveLevel || name == kRecordFolder)) {
                    // The new folder is walked, so files already inside it are found too.
                    watchTree(dir / name, level + 1);
                }
            } else if (level == kChannelLevel && isRecordingName(name)) {
                if (ev->mask & IN_DELETE) {
                    // Both maps forget the file, so a new file of the same name starts afresh.
                    asked_.erase(path);
                    waiting_.erase(path);
                } else {
                    consider(path);
                }
            }
        }
    }
}

void RecordingWatch::retryWaiting() {
    // Paths are copied first because consider erases entries from waiting_.
    std::vector<std::string> paths;
    for (const auto& [path, since] : waiting_) paths.push_back(path);
    for (const auto& path : paths) consider(path);
}

void RecordingWatch::wait(const std::string& path, std::chrono::steady_clock::time_point since) {
    // Beyond the cap the file is left to the next rescan.
    if (waiting_.size() < kMaxWaiting || waiting_.count(path)) waiting_.emplace(path, since);
}

void RecordingWatch::reconsider(const std::string& path, Asked& asked) {
    // With kMaxAsksPerFile 3: the first request from consider, then at most two repeats at
    // rescans.
    if (asked.done || rescans_ < asked.rescan + 2) return;
    switch (stateOf(path)) {
        case FileState::stamped:
            asked.done = true;
            return;
        case FileState::finished:
            break;
        default:
            return;
    }
    if (asked.times >= kMaxAsksPerFile) {
        asked.done = true;
        std::fprintf(stderr, "OXA: %s still has no stamp after %d requests; not asked again\n",
                     path.c_str(), asked.times);
        return;
    }
    // The budget is shared with consider; a file over the budget waits for the next rescan.
    if (asksThisPass_ >= kMaxAsksPerPass) return;
    switch (ask_(path)) {
        case AskResult::asked:
            ++asksThisPass_;
            ++asked.times;
            asked.rescan = rescans_;
            break;
        case AskResult::refused:
            asked.done = asked.refused = true;
            break;
        // Leaves times and rescan unchanged, so the next rescan tries again.
        case AskResult::later:
            break;
    }
}

void RecordingWatch::consider(const std::string& path) {
    if (rescanning_) seen_.insert(path);
    if (const auto it = asked_.find(path); it != asked_.end()) {
        // Outside a rescan, events about a file already asked for change nothing.
        if (rescanning_) reconsider(path, it->second);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    switch (stateOf(path)) {
        case FileState::gone:
            waiting_.erase(path);
            return;
        case FileState::stamped:
            waiting_.erase(path);
            // Found stamped at first sight: times stays 0 and the file is done.
            asked_[path] = Asked{0, rescans_, true};
            return;
        case FileState::recording:
            wait(path, now);
            return;
        // First sight makes the file wait; once kShortFileGrace has passed since then, it leaves
        // the queue until an event or rescan sees it again.
        case FileState::tooShort: {
            const auto it = waiting_.find(path);
            if (it == waiting_.end()) {
                wait(path, now);
            } else if (now - it->second > kShortFileGrace) {
                waiting_.erase(it);
            }
            return;
        }
        case FileState::finished:
            break;
    }
    // Over the per-pass budget the file is treated as later and waits.
    const AskResult result = asksThisPass_ < kMaxAsksPerPass ? ask_(path) : AskResult::later;
    switch (result) {
        case AskResult::asked:
            ++asksThisPass_;
            waiting_.erase(path);
            asked_[path] = Asked{1, rescans_, false};
            break;
        case AskResult::refused:
            waiting_.erase(path);
            asked_[path] = Asked{0, rescans_, true, true};
            break;
        case AskResult::later:
            // Waiting, the file is tried again at the next Poll.
            wait(path, now);
            break;
    }
}

}  // namespace oxa

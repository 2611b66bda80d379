#include "player/core/file_check.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stamp.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"

namespace {

// The worker looks at an empty queue once a second, and at once when woken.
constexpr auto kIdlePause = std::chrono::seconds(1);

}  // namespace

CAviFile::CAviFile() : m_buffer(kHashChunkSize) {}

std::size_t CAviFile::ReadFull(int fd, unsigned char* buffer, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool CAviFile::CheckFileMD5(const std::wstring& path) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    // O_NONBLOCK: a FIFO put in a recording's place must not hang the worker in open.
    const platform::UniqueFd file(::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    unsigned char header[kStampedFrom];
    if (ReadFull(file.get(), header, sizeof header) != sizeof header) return false;
    unsigned char stored[kStampSize];
    std::memcpy(stored, header + kStampOffset, kStampSize);
    if (stored[0] == 0) return false;

    const off_t length = ::lseek(file.get(), 0, SEEK_END);
    if (length < kStampedFrom) return false;
    // A file that came up short while it was read, or a check given up, fails.
    const auto digest = DigestFromHeaderEnd(file.get(), length, m_buffer.data(), &m_bRunning);
    return digest && digest->size() == kStampSize &&
           std::memcmp(digest->data(), stored, kStampSize) == 0;
}

CFileCheckWorker::CFileCheckWorker(StateSink sink)
    : m_sink(std::move(sink)), m_thread([this] { Run(); }) {}

CFileCheckWorker::~CFileCheckWorker() {
    Stop();
    if (m_thread.joinable()) m_thread.join();
}

void CFileCheckWorker::Enqueue(NodeId node, std::wstring path) {
    {
        std::lock_guard lock(m_lock);
        m_queue.emplace_back(node, std::move(path));
    }
    m_wake.notify_one();
}

void CFileCheckWorker::Stop() {
    {
        // Under the lock so the worker cannot miss the wake between its test and its wait.
        std::lock_guard lock(m_lock);
        m_bRunning = 0;
        m_checker.m_bRunning = false;
    }
    m_wake.notify_one();
}

void CFileCheckWorker::Forget(NodeId node) {
    std::lock_guard lock(m_lock);
    std::erase_if(m_queue, [node](const auto& entry) { return entry.first == node; });
}

void CFileCheckWorker::Run() {
    while (m_bRunning) {
        std::pair<NodeId, std::wstring> job;
        {
            std::unique_lock lock(m_lock);
            if (m_queue.empty()) {
                m_wake.wait_for(lock, kIdlePause,
                                [this] { return !m_bRunning || !m_queue.empty(); });
                continue;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (m_sink) m_sink(job.first, CheckState::checking);
        const bool passed = m_checker.CheckFileMD5(job.second);
        if (m_sink) m_sink(job.first, passed ? CheckState::passed : CheckState::failed);
    }
}

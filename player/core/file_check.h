// The stamp check: whether a recording still matches the MD5Stamp the stamp service wrote into it,
// checked on request by one worker thread that lives as long as the main window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/stamp.h"
#include "player/core/playlist_model.h"


// Tags of the playlist tree's nodes; a file node is one whose tag modulo 16 is NODE_TAG_FILE.
inline constexpr int NODE_TAG_HEADER = 1;
inline constexpr int NODE_TAG_FILE = 2;
inline constexpr int NODE_TAG_CHECKING = 4;
inline constexpr int NODE_TAG_CHECK_OK = 18;
inline constexpr int NODE_TAG_CHECK_FAILED = 34;

// What a node shows during its check, in the order a node goes through them.
enum class CheckState { queued, checking, passed, failed };

class CAviFile {
public:
    CAviFile();

    // True when the file carries a stamp that matches its bytes. The path is native or Windows
    // form (through the drive map). Only regular files are read (a link is followed only to one),
    // never written; the file is closed on every path.
    bool CheckFileMD5(const std::wstring& path);

    // Reads until n bytes arrived or a read returns no bytes or fails; the count read.
    static std::size_t ReadFull(int fd, unsigned char* buffer, std::size_t n);

    // Cleared to make a check in progress give up (as failed) at its next chunk.
    std::atomic<bool> m_bRunning{true};

private:
    std::vector<unsigned char> m_buffer;  // one chunk, whatever the size of a recording
};

class CFileCheckWorker {
public:
    // Told, on the worker's thread, each state a node enters.
    using StateSink = std::function<void(NodeId node, CheckState state)>;

    // Starts the worker thread at once.
    explicit CFileCheckWorker(StateSink sink);
    // Stops the worker and waits for its thread; files still queued are dropped unchecked.
    ~CFileCheckWorker();
    CFileCheckWorker(const CFileCheckWorker&) = delete;
    CFileCheckWorker& operator=(const CFileCheckWorker&) = delete;

    // Queues a check of the node's file (the caller has marked the node as queued).
    void Enqueue(NodeId node, std::wstring path);
    // A check in progress ends as failed at its next chunk; the thread ends soon after.
    void Stop();
    // Drops the queued checks of nodes that left the tree.
    void Forget(NodeId node);

private:
    void Run();

    StateSink m_sink;
    std::deque<std::pair<NodeId, std::wstring>> m_queue;
    std::mutex m_lock;
    // Wakes the idle worker at once on a new request or a stop, instead of after its 1 s pause.
    std::condition_variable m_wake;
    std::atomic<int> m_bRunning{1};
    CAviFile m_checker;
    std::thread m_thread;  // last: it starts once everything above exists
};

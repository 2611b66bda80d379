// The stamp check against files stamped as the stamp service stamps them: the MD5 of the bytes
// from 2048 on, computed here by md5sum, written as 32 lowercase hex characters at 1888.
#include "player/core/file_check.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "player/tests/test_files.h"
#include "tools/testsupport/temp_dir.h"

using lumbrel::test::readBytes;
using lumbrel::test::wide;
using lumbrel::test::writeBytes;

namespace {

// Returns the lowercase hex MD5 of every byte from offset 2048 on, or an empty string if the pipe
// cannot be opened. tail counts from 1, so +2049 starts at byte 2048.
std::string md5sumFrom2048(const std::filesystem::path& file) {
    const std::string command = "tail -c +2049 '" + file.string() + "' | md5sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char out[64] = {};
    // md5sum prints the 32 hex characters before the file name, so reading 32 bytes keeps only the
    // digest. A shorter read gives a shorter string, and stamp's size assertion rejects it.
    const std::size_t got = std::fread(out, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(out, got);
}

// Byte i is (i * 131 + 7) % 251, so byte 0 is 7 and byte 1 is 138. Every byte therefore depends on
// its place in the file.
std::string recording(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    // A zero at the stamp's first byte means the file carries no stamp until stamp() writes one.
    if (size > kStampOffset) bytes[kStampOffset] = '\0';  // not stamped yet
    return bytes;
}

// The digest is taken before the stamp is written. This works because the stamp lies before the
// covered bytes, so writing it leaves the digest as computed.
void stamp(const std::filesystem::path& file) {
    std::string bytes = readBytes(file);
    const std::string digest = md5sumFrom2048(file);
    // An ASSERT inside a void helper only leaves the helper. The calling test then goes on with an
    // unstamped file and fails at its own check.
    ASSERT_EQ(digest.size(), kStampSize);
    bytes.replace(kStampOffset, kStampSize, digest);
    writeBytes(file, bytes);
}

void flipByte(const std::filesystem::path& file, std::size_t offset) {
    std::string bytes = readBytes(file);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    writeBytes(file, bytes);
}

// Each test gets a fresh temporary folder and a fresh checker. file() names a file in that folder,
// "083015.avi" by default.
class StampCheckTest : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name = "083015.avi") const { return dir_.path() / name; }
    bool check(const std::filesystem::path& path) { return checker_.CheckFileMD5(wide(path)); }
    testsupport::TempDir dir_;
    CAviFile checker_;
};

TEST_F(StampCheckTest, a_stamped_unchanged_recording_passes) {
    // Three chunks and a bit, so the chunking is exercised.
    writeBytes(file(), recording(kStampedFrom + 3 * kHashChunkSize + 1234));
    stamp(file());
    EXPECT_TRUE(check(file()));
}

// Each case writes and stamps a fresh 70000-byte file, then flips the lowest bit of one byte. A
// flip anywhere from kStampedFrom to the end, or in the stamp, must fail. A flip in the header
// before the stamp, or in the gap between the stamp's end and kStampedFrom, is not covered.
TEST_F(StampCheckTest, changes_after_2048_or_in_the_stamp_fail_and_other_header_bytes_do_not) {
    struct Case {
        const char* name;
        std::size_t offset;
        bool passes;
    };
    const Case cases[] = {
        {"first covered byte", kStampedFrom, false},
        {"last byte", 70000 - 1, false},
        {"stamp byte", kStampOffset + 31, false},
        {"header byte", 100, true},
        {"byte between stamp and covered bytes", kStampOffset + kStampSize, true},
    };
    for (const Case& c : cases) {
        writeBytes(file(), recording(70000));
        stamp(file());
        // Flipping bit 0 of a hex digit gives either another digit ('0' becomes '1') or a non-hex
        // character ('a' becomes '`'). Either way the stamp no longer equals the digest.
        flipByte(file(), c.offset);
        EXPECT_EQ(check(file()), c.passes) << c.name;
    }
}

TEST_F(StampCheckTest, an_upper_case_stamp_fails) {
    writeBytes(file(), recording(5000));
    stamp(file());
    std::string bytes = readBytes(file());
    for (std::size_t i = 0; i < kStampSize; ++i) {
        char& c = bytes[kStampOffset + i];
        // Only the letters a to f change and the digits stay. The stamp still names the same
        // digest, only in upper case, and it must fail because the comparison is exact.
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    writeBytes(file(), bytes);
    EXPECT_FALSE(check(file()));
}

// In a file of exactly kStampedFrom bytes nothing lies past the covered start, so the stamp is the
// digest of no bytes. The check must accept it rather than treat the file as short.
TEST_F(StampCheckTest, a_file_of_exactly_2048_bytes_carries_the_empty_digest) {
    std::string bytes = recording(kStampedFrom);
    bytes.replace(kStampOffset, kStampSize, "d41d8cd98f00b204e9800998ecf8427e");
    writeBytes(file(), bytes);
    EXPECT_TRUE(check(file()));
}

// A file with no stamp, one a byte short of kStampedFrom, a path that does not exist, a folder and
// a FIFO must all fail.
TEST_F(StampCheckTest, unstamped_short_missing_and_odd_files_fail) {
    writeBytes(file("unstamped.avi"), recording(10000));
    EXPECT_FALSE(check(file("unstamped.avi")));
    writeBytes(file("short.avi"), recording(2047));
    EXPECT_FALSE(check(file("short.avi")));
    EXPECT_FALSE(check(file("missing.avi")));
    std::filesystem::create_directory(file("folder.avi"));
    EXPECT_FALSE(check(file("folder.avi")));
    // With no writer, a plain blocking open of a FIFO for reading waits until a writer appears.
    // The test would hang here if the check opened it that way.
    ASSERT_EQ(::mkfifo(file("fifo.avi").c_str(), 0600), 0);
    EXPECT_FALSE(check(file("fifo.avi")));  // returns at once, never waits for a writer
}

TEST_F(StampCheckTest, a_link_to_a_stamped_recording_is_followed) {
    writeBytes(file(), recording(9000));
    stamp(file());
    std::filesystem::create_symlink(file(), file("link.avi"));
    EXPECT_TRUE(check(file("link.avi")));
}

// With the file made read-only, the check must still pass, and the file's bytes afterwards must
// equal those from before.
TEST_F(StampCheckTest, the_check_never_writes_the_file) {
    writeBytes(file(), recording(9000));
    stamp(file());
    const std::string before = readBytes(file());
    ::chmod(file().c_str(), 0444);
    EXPECT_TRUE(check(file()));
    EXPECT_EQ(readBytes(file()), before);
}

TEST_F(StampCheckTest, a_cancelled_check_fails) {
    writeBytes(file(), recording(kStampedFrom + 2 * kHashChunkSize));
    stamp(file());
    // m_bRunning is cleared before the call, so the check must return false even though the file,
    // two chunks past kStampedFrom, is stamped correctly.
    checker_.m_bRunning = false;
    EXPECT_FALSE(check(file()));
}

// The worker reports what each node goes through, in order, on its own thread.
class WorkerLog {
public:
    // Called on the worker's thread. It records the entry under the lock and wakes every waiter so
    // that waitFor sees the new count.
    void add(NodeId node, CheckState state) {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(node, state);
        changed_.notify_all();
    }
    // Waits up to 60 seconds for at least count entries. It returns false on timeout, so the
    // caller's ASSERT ends the test instead of hanging it.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return entries_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can compare it while the worker may still
    // be adding.
    std::vector<std::pair<NodeId, CheckState>> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<NodeId, CheckState>> entries_;
};

// good.avi runs one chunk past kStampedFrom and is stamped; bad.avi is not stamped. Each node must
// report checking and then its result, with node 11 finished before node 12 starts.
TEST_F(StampCheckTest, the_worker_checks_queued_files_in_order) {
    writeBytes(file("good.avi"), recording(kStampedFrom + kHashChunkSize + 10));
    stamp(file("good.avi"));
    writeBytes(file("bad.avi"), recording(8000));
    WorkerLog log;
    {
        // The worker lives only inside this block. It is destroyed after the four reports arrive
        // and before the log is compared.
        CFileCheckWorker worker([&](NodeId node, CheckState state) { log.add(node, state); });
        worker.Enqueue(11, wide(file("good.avi")));
        worker.Enqueue(12, wide(file("bad.avi")));
        ASSERT_TRUE(log.waitFor(4));
    }
    const std::vector<std::pair<NodeId, CheckState>> expected = {{11, CheckState::checking},
                                                                 {11, CheckState::passed},
                                                                 {12, CheckState::checking},
                                                                 {12, CheckState::failed}};
    EXPECT_EQ(log.entries(), expected);
}

TEST_F(StampCheckTest, a_forgotten_node_is_never_reported) {
    writeBytes(file(), recording(8000));
    WorkerLog log;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    // The callback logs each report and then blocks until open is set. The first report therefore
    // holds the worker inside node 1's check.
    CFileCheckWorker worker([&](NodeId node, CheckState state) {
        log.add(node, state);
        // Hold the worker inside the first check while the test changes the queue.
        std::unique_lock lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
    });
    worker.Enqueue(1, wide(file()));
    worker.Enqueue(2, wide(file()));
    ASSERT_TRUE(log.waitFor(1));
    // Node 2 is forgotten while still queued, and node 3 is queued behind it. Once the gate opens,
    // the log must show only nodes 1 and 3, each failing because the file has no stamp.
    worker.Forget(2);
    worker.Enqueue(3, wide(file()));
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(log.waitFor(4));
    const std::vector<std::pair<NodeId, CheckState>> expected = {{1, CheckState::checking},
                                                                 {1, CheckState::failed},
                                                                 {3, CheckState::checking},
                                                                 {3, CheckState::failed}};
    EXPECT_EQ(log.entries(), expected);
}

TEST_F(StampCheckTest, stopping_ends_an_idle_worker_promptly) {
    const auto start = std::chrono::steady_clock::now();
    {
        // A worker with no callback and nothing queued. Stop after 20 ms, followed by the
        // destructor, must finish within the limit below.
        CFileCheckWorker worker(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        worker.Stop();
    }
    // Generous: the point is that destruction does not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace

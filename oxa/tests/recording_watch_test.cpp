#include "oxa/recording_watch.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "oxa/tests/client_suite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

class RecordingWatchTest : public ::testing::Test {
protected:
    fs::path channel(const char* day = "20261214") {
        const fs::path dir = suite.root() / "disks/D/RecordFiles" / day / "IP_127.0.0.1-CH_00";
        fs::create_directories(dir);
        return dir;
    }
    // A finished recording: long enough, not stamped.
    static void writeRecording(const fs::path& path, char stampByte = '\0') {
        std::string bytes(4096, 'x');
        bytes[1888] = stampByte;
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Polls until the condition holds or the time is up.
    bool pollUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (!done() && std::chrono::steady_clock::now() < until) watch.Poll(100ms);
        return done();
    }
    std::size_t timesAsked(const fs::path& path) const {
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), path.string()));
    }

    oxatest::ClientSuite suite;
    std::vector<std::string> asked;
    bool serviceUp = true;
    std::string refusedName;  // a file the service would refuse
    std::vector<std::string> refused;
    oxa::RecordingWatch watch{[this](const std::string& path) {
        if (fs::path(path).filename() == refusedName) {
            refused.push_back(path);
            return oxa::AskResult::refused;
        }
        if (!serviceUp) return oxa::AskResult::later;
        asked.push_back(path);
        return oxa::AskResult::asked;
    }};
};

TEST_F(RecordingWatchTest, a_recording_is_asked_for_once_after_the_recorder_released_it) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure)) << failure.message;
    const fs::path file = channel() / "120000.avi";
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    writeRecording(file);  // closing this writer while the lock is held is no finish
    watch.Rescan();
    watch.Poll(500ms);
    EXPECT_EQ(timesAsked(file), 0u);

    ::close(fd);
    ASSERT_TRUE(pollUntil([&] { return timesAsked(file) == 1; }));
    // The stamp service's own write closes the file again.
    writeRecording(file, 'a');
    watch.Poll(500ms);
    watch.Rescan();
    EXPECT_EQ(timesAsked(file), 1u);
}

TEST_F(RecordingWatchTest, the_start_finds_finished_recordings_and_passes_over_stamped_ones) {
    const fs::path done = channel("20261213") / "080000.avi";
    const fs::path stamped = channel("20261213") / "081000.avi";
    const fs::path misplaced = suite.root() / "disks/D/RecordFiles/stray.avi";
    const fs::path shortFile = channel("20261213") / "082000.avi";
    writeRecording(done);
    writeRecording(stamped, 'f');
    writeRecording(misplaced);
    std::ofstream(shortFile) << "short";
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    watch.Rescan();
    EXPECT_EQ(asked, std::vector<std::string>{done.string()});
}

TEST_F(RecordingWatchTest, folders_made_after_the_start_are_watched) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    watch.Rescan();
    const fs::path file = channel("20261215") / "000000.avi";
    writeRecording(file);
    EXPECT_TRUE(pollUntil([&] { return timesAsked(file) == 1; }));
}

TEST_F(RecordingWatchTest, a_file_the_service_did_not_take_is_asked_for_again) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    serviceUp = false;
    const fs::path file = channel() / "130000.avi";
    writeRecording(file);
    watch.Rescan();
    watch.Poll(200ms);
    EXPECT_EQ(watch.WaitingCount(), 1u);
    serviceUp = true;
    EXPECT_TRUE(pollUntil([&] { return timesAsked(file) == 1; }));
    EXPECT_EQ(watch.WaitingCount(), 0u);
}

// What a stop counts and waits for: a file still being written has shown no event yet (the
// recorder has not closed it), so the stop's last walk finds it; a file asked for is waited for
// until its stamp is written; a file the recorder then releases is finished and asked for.
TEST_F(RecordingWatchTest, the_stop_counts_files_being_written_and_waits_for_asked_stamps) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    watch.Rescan();
    const fs::path finished = channel() / "150000.avi";
    writeRecording(finished);
    ASSERT_TRUE(pollUntil([&] { return timesAsked(finished) == 1; }));
    const fs::path writing = channel() / "150500.avi";
    const int fd = ::open(writing.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string bytes(4096, '\0');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    watch.Rescan();
    EXPECT_EQ(watch.WaitingCount(), 1u);
    EXPECT_EQ(watch.FinishedWaitingCount(), 0u);
    EXPECT_EQ(watch.AwaitingStampCount(), 1u);
    writeRecording(finished, 's');
    EXPECT_EQ(watch.AwaitingStampCount(), 0u);

    ::close(fd);
    EXPECT_EQ(watch.FinishedWaitingCount(), 1u);
    ASSERT_TRUE(pollUntil([&] { return timesAsked(writing) == 1; }));
    EXPECT_EQ(watch.WaitingCount(), 0u);
    EXPECT_EQ(watch.AwaitingStampCount(), 1u);
}

// The service answers nothing: a request it lost (killed while it held it) is asked again at a
// later rescan, but a file that never gets its stamp is not asked for ever.
TEST_F(RecordingWatchTest, a_file_left_unstamped_is_asked_for_again_a_bounded_number_of_times) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    const fs::path lost = channel() / "140000.avi";
    const fs::path done = channel() / "141000.avi";
    writeRecording(lost);
    writeRecording(done);
    watch.Rescan();
    ASSERT_EQ(timesAsked(lost), 1u);
    writeRecording(done, 'd');  // this one the service stamped
    for (int rescan = 0; rescan < 4 * oxa::kMaxAsksPerFile; ++rescan) watch.Rescan();
    EXPECT_EQ(timesAsked(lost), static_cast<std::size_t>(oxa::kMaxAsksPerFile));
    EXPECT_EQ(timesAsked(done), 1u);
    EXPECT_EQ(watch.GivenUpCount(), 1u);
}

// A file the service would refuse for what it is is looked at once, and neither asked for nor
// waited for at a rescan or at the stop.
TEST_F(RecordingWatchTest, a_file_the_service_would_refuse_is_never_asked_for) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    refusedName = "150000.avi";
    const fs::path file = channel() / refusedName;
    writeRecording(file);
    watch.Rescan();
    for (int rescan = 0; rescan < 4 * oxa::kMaxAsksPerFile; ++rescan) watch.Rescan();
    writeRecording(file);  // written again: an event, not a new request
    for (int pass = 0; pass < 3; ++pass) watch.Poll(100ms);
    EXPECT_EQ(refused, std::vector<std::string>{file.string()});
    EXPECT_EQ(timesAsked(file), 0u);
    EXPECT_EQ(watch.RefusedCount(), 1u);
    EXPECT_EQ(watch.WaitingCount(), 0u);
    EXPECT_EQ(watch.AwaitingStampCount(), 0u);
    EXPECT_EQ(watch.GivenUpCount(), 0u);
}

// A flood of folders under a day folder must not take every inotify watch of the user: beyond
// the cap folders go unwatched, and the rescan still finds their recordings.
TEST_F(RecordingWatchTest, watches_are_capped_and_the_rescan_finds_what_is_not_watched) {
    oxa::Failure failure;
    ASSERT_TRUE(watch.Start(failure));
    watch.Rescan();
    const fs::path day = suite.root() / "disks/D/RecordFiles/20261216";
    fs::create_directories(day);
    ASSERT_TRUE(pollUntil([&] { return watch.WatchCount() >= 3; }));
    for (std::size_t i = 0; i < oxa::kMaxWatches + 50; ++i)
        fs::create_directory(day / ("flood" + std::to_string(i)));
    const fs::path last = day / ("flood" + std::to_string(oxa::kMaxWatches + 49)) / "000000.avi";
    writeRecording(last);
    for (int pass = 0; pass < 20; ++pass) watch.Poll(100ms);
    EXPECT_LE(watch.WatchCount(), oxa::kMaxWatches);
    watch.Rescan();
    EXPECT_LE(watch.WatchCount(), oxa::kMaxWatches);
    EXPECT_EQ(timesAsked(last), 1u);
}

}  // namespace

// The libvlc wrapper against libvlc itself, playing short AVI files made by the ffmpeg CLI, with
// dummy audio and video outputs.
#include "player/media/media_player.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/tests/test_files.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/wait.h"

namespace {

// Dummy audio and video outputs let libvlc play without sound or display hardware, and every
// fixture player is built with these options.
const std::vector<std::string> kTestOptions = {"--aout=dummy", "--vout=dummy",
                                               "--no-video-title-show", "--quiet"};
// libvlc loads its plugins and opens its outputs before the first event.
constexpr auto kEventTimeout = testsupport::kProgramLimit;

// Events as the callbacks see them on libvlc's thread.
class EventLog {
public:
    // Each callback only appends its event type, so the log holds which events fired since the
    // last clear, not when they fired relative to any wait.
    void attach(CMediaPlayer& player) {
        player.SetOnPlaying([this](CMediaPlayer*) { add(kVlcEventPlaying); });
        player.SetOnPositionChanged([this](CMediaPlayer*) { add(kVlcEventPositionChanged); });
        player.SetOnEndReached([this](CMediaPlayer*) { add(kVlcEventEndReached); });
        player.SetOnError([this](CMediaPlayer*) { add(kVlcEventError); });
    }
    // Returns true once the log holds at least one event of the type, including one logged before
    // the call, so consecutive waits show that each event happened but not in which order; it
    // returns false after kEventTimeout.
    bool waitFor(int type) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEventTimeout, [&] { return count(type) > 0; });
    }
    // Needed before a log is reused for another file, else an earlier EndReached would satisfy the
    // next wait at once.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    int countOf(int type) {
        std::lock_guard lock(mutex_);
        return count(type);
    }

private:
    // Runs on libvlc's thread; notify_all wakes any waitFor, whose predicate recounts under the
    // same mutex.
    void add(int type) {
        std::lock_guard lock(mutex_);
        events_.push_back(type);
        changed_.notify_all();
    }
    int count(int type) const {
        int n = 0;
        for (int e : events_) n += e == type;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> events_;
};

class MediaPlayerTest : public ::testing::Test {
protected:
    // Builds both clips once for the whole suite with the ffmpeg command line: a generated test
    // picture at 160x120 and 10 frames per second plus a sine tone, lasting 2 or 4 seconds, stored
    // as MJPEG video with 16-bit PCM audio.
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir;
        for (const auto& [name, seconds] : {std::pair{"two.avi", 2}, std::pair{"four.avi", 4}}) {
            // The output path is single-quoted for the shell, so a temporary folder with spaces
            // stays one argument.
            const std::string command =
                std::string(FFMPEG) + " -nostdin -loglevel error -y -f lavfi -i testsrc=duration=" +
                std::to_string(seconds) +
                ":size=160x120:rate=10 -f lavfi -i sine=duration=" + std::to_string(seconds) +
                " -c:v mjpeg -c:a pcm_s16le '" + (dir_->path() / name).string() + "'";
            // A nonzero exit stops suite setup and prints the failing command.
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string clip(const char* name) { return (dir_->path() / name).string(); }

    static testsupport::TempDir* dir_;
    // Each test gets a fresh player built with the test options; the log is attached only in tests
    // that wait for events.
    CMediaPlayer player_{kTestOptions};
    EventLog log_;
};

testsupport::TempDir* MediaPlayerTest::dir_ = nullptr;

// With no media opened, reads give zero and every command leaves the player absent instead of
// creating one.
TEST_F(MediaPlayerTest, nothing_open_reads_zero_and_ignores_commands) {
    ASSERT_TRUE(player_.HasInstance());
    EXPECT_FALSE(player_.HasPlayer());
    EXPECT_EQ(player_.GetLength(), 0);
    EXPECT_EQ(player_.GetTime(), 0);
    EXPECT_EQ(player_.GetPosition(), 0);
    player_.Play();
    player_.Pause();
    player_.SeekPermille(500);
    player_.SeekForward(5);
    player_.SeekBackward(5);
    player_.SetVolume(50);
    EXPECT_FALSE(player_.HasPlayer());
}

TEST_F(MediaPlayerTest, plays_an_avi_to_its_end_reporting_each_event) {
    log_.attach(player_);
    ASSERT_TRUE(player_.OpenAndPlay(clip("two.avi")));
    EXPECT_TRUE(log_.waitFor(kVlcEventPlaying));
    EXPECT_TRUE(log_.waitFor(kVlcEventPositionChanged));
    EXPECT_TRUE(log_.waitFor(kVlcEventEndReached));
    // two.avi lasts 2 seconds, so its length must read 2000 within 300 either way.
    EXPECT_NEAR(static_cast<double>(player_.GetLength()), 2000.0, 300.0);
    EXPECT_TRUE(player_.HasPlayer());  // the end leaves the player open
}

TEST_F(MediaPlayerTest, an_empty_path_keeps_the_open_media_playing) {
    ASSERT_TRUE(player_.OpenAndPlay(clip("four.avi")));
    // The empty path is refused, and the four-second clip, still far from its end, keeps its
    // player.
    EXPECT_FALSE(player_.OpenAndPlay(""));
    EXPECT_TRUE(player_.HasPlayer());
}

TEST_F(MediaPlayerTest, a_second_open_replaces_the_first_player) {
    log_.attach(player_);
    ASSERT_TRUE(player_.OpenAndPlay(clip("four.avi")));
    ASSERT_TRUE(log_.waitFor(kVlcEventPlaying));
    ASSERT_TRUE(player_.OpenAndPlay(clip("two.avi")));
    ASSERT_TRUE(log_.waitFor(kVlcEventEndReached));
    // The length tells the clips apart: about 2000 means the player now holds two.avi, not the
    // four-second file.
    EXPECT_NEAR(static_cast<double>(player_.GetLength()), 2000.0, 300.0);
}

TEST_F(MediaPlayerTest, seeking_to_the_end_ends_the_media) {
    log_.attach(player_);
    ASSERT_TRUE(player_.OpenAndPlay(clip("four.avi")));
    ASSERT_TRUE(log_.waitFor(kVlcEventPlaying));
    // Waiting for a position change first means playback has begun before the seeks are sent.
    ASSERT_TRUE(log_.waitFor(kVlcEventPositionChanged));
    player_.SeekPermille(1001);  // out of range: nothing
    player_.SeekForward(60);     // beyond the length: to the length
    EXPECT_TRUE(log_.waitFor(kVlcEventEndReached));
}

TEST_F(MediaPlayerTest, stop_releases_the_player_and_play_then_does_nothing) {
    ASSERT_TRUE(player_.OpenAndPlay(clip("four.avi")));
    // Stop drops the player, so the later Play has nothing to resume and the time reads 0.
    player_.Stop();
    EXPECT_FALSE(player_.HasPlayer());
    player_.Play();
    EXPECT_FALSE(player_.HasPlayer());
    EXPECT_EQ(player_.GetTime(), 0);
}

TEST_F(MediaPlayerTest, an_empty_file_reports_an_error_and_never_plays) {
    log_.attach(player_);
    // The ofstream is created and destroyed in one statement, leaving a zero-byte file.
    std::ofstream(dir_->path() / "empty.avi", std::ios::binary);
    ASSERT_TRUE(player_.OpenAndPlay(clip("empty.avi")));
    EXPECT_TRUE(log_.waitFor(kVlcEventError));
    // countOf checks at this moment that no Playing event came before or with the error.
    EXPECT_EQ(log_.countOf(kVlcEventPlaying), 0);
}

TEST_F(MediaPlayerTest, a_file_of_no_media_plays_and_ends_without_a_stream) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    log_.attach(player_);
    for (const Case& c : {Case{"text.avi", "a recording it is not\n"},
                          Case{"noise.avi", lumbrel::test::noiseBytes()}}) {
        SCOPED_TRACE(c.name);
        // Writes the case's bytes; neither the text nor the noise bytes form media.
        std::ofstream(dir_->path() / c.name, std::ios::binary) << c.bytes;
        log_.clear();
        ASSERT_TRUE(player_.OpenAndPlay(clip(c.name)));
        // libvlc says neither error nor anything else: the file just ends.
        ASSERT_TRUE(log_.waitFor(kVlcEventEndReached));
        EXPECT_FALSE(player_.HasStreams());
    }
    log_.clear();
    // two.avi on the same player shows HasStreams can report true, so the false results above come
    // from the files themselves.
    ASSERT_TRUE(player_.OpenAndPlay(clip("two.avi")));
    ASSERT_TRUE(log_.waitFor(kVlcEventEndReached));
    EXPECT_TRUE(player_.HasStreams());
}

TEST_F(MediaPlayerTest, a_file_libvlc_cannot_name_still_makes_a_player) {
    // libvlc makes a player for any path; failing to play it later is libvlc's business.
    EXPECT_TRUE(player_.OpenAndPlay(clip("none.avi")));
    // Release drops the libvlc instance itself, after which even a valid clip cannot be opened.
    player_.Release();
    EXPECT_FALSE(player_.HasInstance());
    EXPECT_FALSE(player_.OpenAndPlay(clip("two.avi")));
}

}  // namespace

// The playlist model, the play order and the files beside the program.
#include <algorithm>
#include <deque>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "player/core/playlist_model.h"
#include "player/tests/test_files.h"
#include "tools/testsupport/temp_dir.h"

using lumbrel::test::putLE;
using lumbrel::test::readBytes;
using lumbrel::test::wide;
using lumbrel::test::writeBytes;

namespace {

// Only the items added with 4 as third argument, a and c, survive Clear, in their added order, and
// m_vecPaths is emptied too.
TEST(PlaylistModel, clear_keeps_the_local_items_in_their_order) {
    CPlaylistModel model;
    model.AddItem(L"a", 1, 4);
    model.AddItem(L"b", 2, 1);
    model.AddItem(L"c", 3, 4);
    model.AddItem(L"d", 4, 2);
    model.m_vecPaths.push_back(L"x");
    model.Clear();
    ASSERT_EQ(model.Count(), 2);
    EXPECT_EQ(model.GetNode(0), 1u);
    EXPECT_EQ(model.GetNode(1), 3u);
    EXPECT_TRUE(model.m_vecPaths.empty());
    EXPECT_EQ(model.IndexOf(2), -1);  // a removed search result is no longer found
}

TEST(PlaylistModel, out_of_range_indices_have_no_node) {
    CPlaylistModel model;
    model.AddItem(L"a", 7, 4);
    // Indices below zero and at or beyond Count both give kNoNode.
    EXPECT_EQ(model.GetNode(-1), kNoNode);
    EXPECT_EQ(model.GetNode(1), kNoNode);
    EXPECT_EQ(model.IndexOf(7), 0);
}

TEST(PlayOrder, sequence_wraps_at_both_ends) {
    std::deque<unsigned> order;
    struct Case {
        int current;
        bool forward;
        int expected;
    };
    // With five items, next from the last wraps to 0 and previous from the first wraps to 4;
    // current -1 starts at 0 going forward and at 4 going back.
    const Case cases[] = {{4, true, 0},  {0, false, 4}, {2, true, 3},
                          {2, false, 1}, {-1, true, 0}, {-1, false, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(NeighbourIndex(PLAY_MODE_SEQUENCE, c.current, 5, c.forward, order), c.expected)
            << c.current << (c.forward ? " next" : " previous");
    }
    // An empty list has no neighbour, so the result is -1.
    EXPECT_EQ(NeighbourIndex(PLAY_MODE_SEQUENCE, 0, 0, true, order), -1);
}

TEST(PlayOrder, single_loop_and_unknown_modes_keep_the_current_item) {
    std::deque<unsigned> order;
    // Any mode besides sequence and random, 7 and -3 included, returns the current index
    // unchanged, even -1.
    for (std::int32_t mode : {PLAY_MODE_SINGLE_LOOP, 7, -3}) {
        EXPECT_EQ(NeighbourIndex(mode, 3, 5, true, order), 3);
        EXPECT_EQ(NeighbourIndex(mode, 3, 5, false, order), 3);
        EXPECT_EQ(NeighbourIndex(mode, -1, 5, true, order), -1);
    }
}

TEST(PlayOrder, random_fills_an_empty_queue_with_a_shuffle_and_steps_by_its_front) {
    std::deque<unsigned> order;
    // The empty queue is filled by a shuffle of five and its front entry used, which leaves four.
    const int first = NeighbourIndex(PLAY_MODE_RANDOM, 2, 5, true, order);
    ASSERT_EQ(order.size(), 4u);  // five shuffled, the front one used
    std::deque<unsigned> replay;
    ShuffleAppend(5, replay);
    // Same second, same shuffle (unless the second turned in between).
    if (std::equal(order.begin(), order.end(), replay.begin() + 1)) {
        EXPECT_EQ(first, static_cast<int>((2 + replay.front()) % 5));
    }
    // These bounds hold whichever shuffle was drawn.
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 5);
}

TEST(PlayOrder, a_negative_sum_plays_the_first_item) {
    std::deque<unsigned> order = {0};
    // Current -1 plus front 0 gives -1, a negative sum, so the first item, 0, plays.
    EXPECT_EQ(NeighbourIndex(PLAY_MODE_RANDOM, -1, 5, true, order), 0);
    order = {12};
    // Going back from 1 with front 12 gives 3, the value of (1 + 12) % 5.
    EXPECT_EQ(NeighbourIndex(PLAY_MODE_RANDOM, 1, 5, false, order), 3);  // entries beyond count
}

TEST(PlayOrder, shuffle_append_permutes_the_whole_queue) {
    std::deque<unsigned> order;
    ShuffleAppend(0, order, 1);
    EXPECT_TRUE(order.empty());
    // The five and then three appended entries together hold 0 through 7 once each, so the second
    // append numbers on from 5.
    ShuffleAppend(5, order, 42);
    ShuffleAppend(3, order, 43);
    std::vector<unsigned> sorted(order.begin(), order.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<unsigned> expected(8);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(sorted, expected);
    std::deque<unsigned> again;
    ShuffleAppend(5, again, 42);
    ShuffleAppend(3, again, 43);
    EXPECT_EQ(order, again);  // one seed, one shuffle
}

class PlayerFilesTest : public ::testing::Test {
protected:
    // ZEV.cfg in a fresh temporary folder for each test.
    std::wstring cfg() const { return wide(dir_.path() / "ZEV.cfg"); }
    testsupport::TempDir dir_;
};

TEST_F(PlayerFilesTest, settings_file_round_trips_mode_and_index) {
    std::string bytes;
    // Two little-endian 4-byte values: mode 1, then index 7.
    putLE(bytes, 1, 4);
    putLE(bytes, 7, 4);
    writeBytes(dir_.path() / "ZEV.cfg", bytes);
    std::int32_t mode = 0;
    std::int32_t index = kNoSavedIndex;
    ASSERT_TRUE(ReadPlayerCfg(cfg(), mode, index));
    EXPECT_EQ(mode, PLAY_MODE_RANDOM);
    EXPECT_EQ(index, 7);
    ASSERT_TRUE(WritePlayerCfg(cfg(), PLAY_MODE_SINGLE_LOOP, index));
    // Single-loop mode is written as 2 in the first four bytes, and index 7 stays in the next
    // four, eight bytes in all.
    EXPECT_EQ(readBytes(dir_.path() / "ZEV.cfg"), std::string("\x02\0\0\0\x07\0\0\0", 8));
}

TEST_F(PlayerFilesTest, missing_and_short_settings_files_change_only_what_they_hold) {
    std::int32_t mode = 0;
    std::int32_t index = kNoSavedIndex;
    // A missing file returns false and leaves both outputs as the caller set them.
    EXPECT_FALSE(ReadPlayerCfg(cfg(), mode, index));
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(index, -1);

    writeBytes(dir_.path() / "ZEV.cfg", std::string("\x02\0\0\0\x05", 5));
    ASSERT_TRUE(ReadPlayerCfg(cfg(), mode, index));
    EXPECT_EQ(mode, 2);
    // Five bytes fill the mode and only the lowest byte of the index; the other three keep those
    // of -1, 0xFFFFFFFF, so the index reads 0xFFFFFF05.
    EXPECT_EQ(index, static_cast<std::int32_t>(0xFFFFFF05));
}

TEST_F(PlayerFilesTest, the_shipped_settings_file_is_sequence_without_saved_index) {
    // Starting both at 9 shows that each value really came from the file.
    std::int32_t mode = 9;
    std::int32_t index = 9;
    ASSERT_TRUE(ReadPlayerCfg(wide(VELMO_PLAYER_DATA_DIR "/ZEV.cfg"), mode, index));
    EXPECT_EQ(mode, PLAY_MODE_SEQUENCE);
    EXPECT_EQ(index, kNoSavedIndex);
}

TEST_F(PlayerFilesTest, playlist_file_holds_one_utf8_line_per_path_and_is_replaced_whole) {
    const auto m3u = dir_.path() / "Playlist.m3u";
    writeBytes(m3u, "old content\nold content\n");
    CPlaylistModel model;
    model.m_vecPaths = {L"/v/a.avi", L"/v/录像.avi"};
    ASSERT_TRUE(CPlaylistModel::SaveList(wide(m3u), model));
    // Each wide path becomes one UTF-8 line ending in a newline, and the two old lines are gone.
    EXPECT_EQ(readBytes(m3u), "/v/a.avi\n/v/\xE5\xBD\x95\xE5\x83\x8F.avi\n");
    // Saving an empty model leaves an empty file instead of the previous lines.
    ASSERT_TRUE(CPlaylistModel::SaveList(wide(m3u), CPlaylistModel{}));
    EXPECT_EQ(readBytes(m3u), "");
    // A folder that does not exist makes the save return false.
    EXPECT_FALSE(CPlaylistModel::SaveList(wide(dir_.path() / "no/such/folder/x.m3u"), model));
}

}  // namespace

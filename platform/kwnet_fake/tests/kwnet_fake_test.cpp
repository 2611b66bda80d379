/*
 * Exercises the fake network library through its public calls: built-in answers, scripted answer
 * queues and defaults per function, which scope answers when several match, the call log, delays
 * held per scope, and the file a started recording leaves. Each test drives the fake only through
 * the kw_net_ functions and the fake:: controls, and reads results back through the call log. The
 * fixture resets the fake before and after each test, so scripts, defaults, delays and handle
 * numbering never carry from one test to the next.
 */
#include "platform/kwnet_fake/kwnet_fake.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fake = kwnet_fake;

class KwnetFake : public ::testing::Test {
protected:
    // Resetting in both places restarts handle numbering, which the tests depend on, and clears
    // state left by a test that failed halfway.
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

TEST_F(KwnetFake, built_in_answers_are_a_healthy_device) {
    const KW_HANDLE a = kw_net_initServerInfo("10.0.0.1", 5000, "u", "p");
    const KW_HANDLE b = kw_net_initServerInfo("10.0.0.2", 5000, "u", "p");
    // After a reset, handles are numbered from 1 in creation order. 0 is the failure answer, as
    // the scripted initServerInfo test below shows.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(kw_net_userLogin(a), 0);
    EXPECT_EQ(kw_net_getHeartbeatStatus(a), 1);
    EXPECT_EQ(kw_net_getChannelStatus(a, 3), 1);
    EXPECT_EQ(kw_net_openChannelStream(a, 3, 1, 0, 0), 0);
    EXPECT_EQ(kw_net_startRecord(a, 3, "D:\\x.avi", 1), 0);
    EXPECT_EQ(fake::ipOf(b), "10.0.0.2");
}

TEST_F(KwnetFake, scripts_answer_in_order_then_the_default) {
    // Scripted answers are used up one per call, and then the default answers every later call,
    // giving 1, 0, 0, 7, 7.
    fake::script("getHeartbeatStatus", {1, 0, 0});
    fake::setDefault("getHeartbeatStatus", 7);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
        got.push_back(kw_net_getHeartbeatStatus(1));
    }
    EXPECT_EQ(got, (std::vector<int>{1, 0, 0, 7, 7}));
}

TEST_F(KwnetFake, the_most_specific_scope_answers) {
    const KW_HANDLE a = kw_net_initServerInfo("10.0.0.1", 5000, "u", "p");
    const KW_HANDLE b = kw_net_initServerInfo("10.0.0.2", 5000, "u", "p");
    // In these scopes a handle of 0, an empty IP and a channel of -1 each stand for any.
    fake::setDefault("getChannelStatus", 10);
    fake::setDefault("getChannelStatus", 11, {0, "", 2});
    fake::setDefault("getChannelStatus", 12, {0, "10.0.0.2", -1});
    fake::setDefault("getChannelStatus", 13, {0, "10.0.0.2", 2});
    fake::setDefault("getChannelStatus", 14, {b, "", -1});
    fake::setDefault("getChannelStatus", 15, {b, "", 2});
    // Trace: handle a at channel 0 matches only the unscoped default, so it gets 10. Handle a at
    // channel 2 matches the channel-only scope, so it gets 11. Handle b at channel 0 matches both
    // the IP-only scope 12 and the handle-only scope 14; 14 wins, so a handle scope outranks an IP
    // scope. Handle b at channel 2 matches every scope and gets 15. The unknown handle 99 falls
    // back to 10.
    const struct {
        KW_HANDLE handle;
        int channel;
        int expected;
    } cases[] = {{a, 0, 10}, {a, 2, 11}, {b, 0, 14}, {b, 2, 15}, {99, 0, 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(kw_net_getChannelStatus(c.handle, c.channel), c.expected)
            << "handle " << c.handle << " channel " << c.channel;
    }
    // A scripted answer of a wider scope still comes before a narrower default.
    fake::script("getChannelStatus", {0});
    // The unscoped script answers exactly once, and then the narrow default 15 takes over again.
    EXPECT_EQ(kw_net_getChannelStatus(b, 2), 0);
    EXPECT_EQ(kw_net_getChannelStatus(b, 2), 15);
}

TEST_F(KwnetFake, scripts_by_ip_follow_the_handles_made_for_it) {
    // A script scoped to an IP governs initServerInfo for that IP: its first call yields handle 0.
    // The script for userLogin then follows the handle made later for the same IP.
    fake::script("initServerInfo", {0}, {0, "10.0.0.9", -1});
    fake::script("userLogin", {KW_NET_ERR_AUTH}, {0, "10.0.0.9", -1});
    EXPECT_EQ(kw_net_initServerInfo("10.0.0.9", 5000, "u", "p"), 0u);
    const KW_HANDLE h = kw_net_initServerInfo("10.0.0.9", 5000, "u", "p");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(kw_net_userLogin(h), KW_NET_ERR_AUTH);
    // Once the single scripted error is used, the built-in success answers.
    EXPECT_EQ(kw_net_userLogin(h), 0);
}

TEST_F(KwnetFake, every_call_is_logged_with_its_arguments) {
    const KW_HANDLE h = kw_net_initServerInfo("10.0.0.1", 5000, "u", "p");
    kw_net_openChannelStream(h, 2, 1, 1, 0);
    kw_net_startRecord(h, 2, "D:\\RecordFiles\\a.avi", 1);
    kw_net_setSystemTime(h, __NetTime{2026, 12, 14, 10, 15, 30});
    const auto log = fake::calls(h);
    // There are four entries, not three: initServerInfo is logged under the handle it returned.
    // text holds the string argument, channel holds the channel, and args holds the remaining
    // integers in call order.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].fn, "initServerInfo");
    EXPECT_EQ(log[0].text, "10.0.0.1");
    EXPECT_EQ(log[0].args, (std::vector<int>{5000}));
    EXPECT_EQ(log[1].channel, 2);
    EXPECT_EQ(log[1].args, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(log[2].text, "D:\\RecordFiles\\a.avi");
    EXPECT_EQ(log[3].args, (std::vector<int>{2026, 12, 14, 10, 15, 30}));
    EXPECT_EQ(fake::count("startRecord"), 1);
    // A handle that made no calls counts 0, but an unknown function name throws, so a misspelt
    // name fails the test instead of silently counting 0.
    EXPECT_EQ(fake::count("startRecord", h + 1), 0);
    EXPECT_THROW(fake::count("noSuchFunction"), std::invalid_argument);
}

TEST_F(KwnetFake, delays_hold_only_their_scope) {
    const KW_HANDLE slow = kw_net_initServerInfo("10.0.0.1", 5000, "u", "p");
    const KW_HANDLE quick = kw_net_initServerInfo("10.0.0.2", 5000, "u", "p");
    fake::setDelay("userLogin", 300ms, {slow, "", -1});
    auto timed = [](KW_HANDLE h) {
        const auto start = std::chrono::steady_clock::now();
        kw_net_userLogin(h);
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GE(timed(slow), 300ms);
    // Another thread's calls are not held up by a delay in progress: the quick call returns
    // while the slow one still waits out a delay far longer than any busy machine's pause.
    fake::setDelay("userLogin", 5s, {slow, "", -1});
    std::atomic<bool> slowReturned{false};
    std::thread t([&] {
        kw_net_userLogin(slow);
        slowReturned = true;
    });
    while (fake::count("userLogin", slow) < 2) std::this_thread::sleep_for(1ms);
    kw_net_userLogin(quick);
    // join then waits out the rest of the 5 s delay.
    EXPECT_FALSE(slowReturned);
    t.join();
}

TEST_F(KwnetFake, a_started_recording_can_leave_a_file) {
    testsupport::TempDir dir;
    // With a byte count set, a successful startRecord creates a file of that size at its path. A
    // failing scripted call creates nothing, as the last two checks show.
    fake::setRecordFileBytes(4096);
    const auto file = dir.path() / "101500.avi";
    EXPECT_EQ(kw_net_startRecord(1, 0, file.c_str(), 1), 0);
    EXPECT_EQ(std::filesystem::file_size(file), 4096u);
    fake::script("startRecord", {KW_NET_ERR_FILE});
    EXPECT_NE(kw_net_startRecord(1, 0, (dir.path() / "x.avi").c_str(), 1), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.avi"));
}

}  // namespace

/*
 * Checks four things: a manual-reset event stays set across waits until reset; an auto-reset event
 * is cleared by the wait that takes it; waitAny returns the first set event in list order and
 * takes only that one; and a set on one thread wakes a waiter on another.
 */
#include "platform/sync/event.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::Event;

TEST(Event, manual_reset_stays_set_until_reset) {
    Event e(true);
    EXPECT_FALSE(e.wait(0ms));
    e.set();
    EXPECT_TRUE(e.wait(0ms));
    EXPECT_TRUE(e.wait(0ms));
    e.reset();
    EXPECT_FALSE(e.wait(10ms));
}

TEST(Event, auto_reset_wakes_one_wait) {
    Event e(false, true);
    EXPECT_TRUE(e.wait(0ms));
    EXPECT_FALSE(e.wait(0ms));
}

TEST(Event, wait_any_gives_the_first_set_index) {
    Event a(true);
    Event b(false);
    Event c(true);
    EXPECT_EQ(Event::waitAny({&a, &b, &c}, 10ms), -1);
    c.set();
    b.set();
    EXPECT_EQ(Event::waitAny({&a, &b, &c}, 0ms), 1);  // b is auto-reset: taken
    EXPECT_EQ(Event::waitAny({&a, &b, &c}, 0ms), 2);
}

TEST(Event, wakes_a_waiter_on_another_thread) {
    Event stop(true);
    Event done(true);
    std::thread t([&] {
        if (Event::waitAny({&stop}) == 0) done.set();
    });
    stop.set();
    EXPECT_TRUE(done.wait(10s));
    t.join();
}

}  // namespace

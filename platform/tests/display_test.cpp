// Whether a named X display answers, against an X server of the test's own: one that answers,
// and one that is stopped (SIGSTOP), which takes the connection and never replies.
#include "platform/display/display.h"

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>

#include "tools/testsupport/x11.h"

namespace {

TEST(UnreachableDisplay, a_display_that_does_not_answer_cannot_be_reached) {
    struct Case {
        const char* name;
        bool stopped;
        const char* why;  // a part of the reason; nullptr: the display answers
    };
    const Case cases[] = {
        {"answering", false, nullptr},
        {"stopped", true, "does not answer"},
    };
    testsupport::XServer display;
    ASSERT_TRUE(display.start(XVFB));
    char program[] = "display_test";
    char* argv[] = {program, nullptr};
    for (const Case& c : cases) {
        if (c.stopped) {
            ASSERT_EQ(::kill(display.pid(), SIGSTOP), 0);
        }
        const auto why = platform::unreachableDisplay(1, argv);
        if (c.stopped) ::kill(display.pid(), SIGCONT);
        if (!c.why) {
            EXPECT_FALSE(why) << c.name << ": " << why.value_or("");
            continue;
        }
        ASSERT_TRUE(why) << c.name;
        EXPECT_NE(why->find("the display " + display.display() + " cannot be reached"),
                  std::string::npos)
            << *why;
        EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    }
}

}  // namespace

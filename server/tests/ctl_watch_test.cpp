#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "server/tests/ctl_loopback.h"
#include "server/tests/temp_suite.h"
#include "server/tests/test_wait.h"
#include "server/ui/control_port_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::connectTo;
using testsupport::frameOf;
using testsupport::kEventually;
using testsupport::sendBytes;
using testwait::eventuallyPumping;

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "ctl_watch_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// The window's side in miniature: accept and read as the notifiers say, record the commands.
class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        std::filesystem::create_directories(suite.root() / "VELMO" / "lang");
        port = kControlPortFirst;
        ASSERT_EQ(watch.Listen(address, port, suite.programDir() + L"lang/languageVELMO.ini"),
                  ControlPort::ListenResult::listening);
    }

    testsupport::TempSuite suite;
    std::string address = testsupport::privateLoopback();
    int port = 0;
    int acceptCalls = 0;
    std::vector<std::int32_t> handled;
    std::function<void(const ControlFrame&)> handler = [this](const ControlFrame& f) {
        handled.push_back(ParseControlCommand(f).request->devId);
    };
    ControlPortWatch watch{[this] {
                               ++acceptCalls;
                               watch.AcceptPending();
                           },
                           [this](int fd) { watch.ServeData(fd, handler); }};
};

TEST_F(WatchTest, every_whole_frame_reaches_the_handler_in_order) {
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 1);
    const ControlFrame b = frameOf(CMD_DELETE_DEVICE, 2);
    ASSERT_TRUE(sendBytes(client.get(), a.data(), 64));
    ASSERT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 1; }, kEventually));
    ASSERT_TRUE(sendBytes(client.get(), a.data() + 64, 64));
    ASSERT_TRUE(sendBytes(client.get(), b.data(), b.size()));
    ASSERT_TRUE(eventuallyPumping([&] { return handled.size() == 2; }, kEventually));
    EXPECT_EQ(handled, (std::vector<std::int32_t>{1, 2}));
    client.reset();
    EXPECT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 0; }, kEventually));
}

TEST_F(WatchTest, a_client_beyond_the_limit_waits_without_spinning_and_is_served_later) {
    std::vector<platform::UniqueFd> clients;
    for (std::size_t i = 0; i < kControlMaxConnections; ++i) {
        clients.push_back(connectTo(address, port));
        ASSERT_TRUE(clients.back());
    }
    ASSERT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == kControlMaxConnections; },
                                  kEventually));

    auto late = connectTo(address, port);
    ASSERT_TRUE(late);
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 21);
    ASSERT_TRUE(sendBytes(late.get(), f.data(), f.size()));
    // With the listener unwatched, a waiting connection raises no notification at all.
    const int before = acceptCalls;
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_LE(acceptCalls - before, 1);
    EXPECT_TRUE(handled.empty());

    clients.front().reset();
    ASSERT_TRUE(eventuallyPumping([&] { return handled.size() == 1; }, kEventually));
    EXPECT_EQ(handled.front(), 21);
}

TEST_F(WatchTest, no_command_is_delivered_inside_another) {
    auto first = connectTo(address, port);
    auto second = connectTo(address, port);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 2; }, kEventually));

    bool inside = false;
    bool nested = false;
    handler = [&](const ControlFrame& f) {
        nested = nested || inside;
        inside = true;
        handled.push_back(ParseControlCommand(f).request->devId);
        if (handled.size() == 1) {
            // The second command arrives while the first one's message box runs its own loop.
            const ControlFrame g = frameOf(CMD_DELETE_DEVICE, 2);
            ASSERT_TRUE(sendBytes(second.get(), g.data(), g.size()));
            QEventLoop box;
            for (int i = 0; i < 20; ++i) box.processEvents(QEventLoop::AllEvents, 10);
        }
        inside = false;
    };
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 1);
    ASSERT_TRUE(sendBytes(first.get(), f.data(), f.size()));
    ASSERT_TRUE(eventuallyPumping([&] { return handled.size() == 2; }, kEventually));
    EXPECT_FALSE(nested);
    EXPECT_EQ(handled, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(WatchTest, close_stops_serving_and_frees_the_port) {
    auto client = connectTo(address, port);
    ASSERT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 1; }, kEventually));
    watch.Close();
    EXPECT_FALSE(watch.IsListening());
    EXPECT_EQ(watch.ConnectionCount(), 0u);
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 1);
    sendBytes(client.get(), f.data(), f.size());
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(handled.empty());
}

}  // namespace

/*
 * Tests ControlPortWatch, which runs a ControlPort from Qt event notifiers: one callback accepts
 * when the listening socket is readable, the other serves data when a connection is readable. The
 * fixture wires those callbacks back into the watch and records the device id of each frame handed
 * to handler. eventuallyPumping runs the event loop until a condition holds, so every result comes
 * from notifier-driven accepts and reads. The tests cover frame order, replacement at the
 * connection limit, no nested handler calls, commands read during junk floods, stray bytes that
 * look like commands, idle closing under a sped-up clock, and Close.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/clock/clock.h"

#include "server/ui/control_port_watch.h"
#include "tools/testsupport/ctl_flood.h"
#include "tools/testsupport/ctl_loopback.h"
#include "tools/testsupport/temp_suite.h"
#include "tools/testsupport/wait_qt.h"

namespace {

using namespace std::chrono_literals;
using testsupport::connectTo;
using testsupport::eventuallyPumping;
using testsupport::frameOf;
using testsupport::kEventually;
using testsupport::sendBytes;

// Creates one QCoreApplication per process on first use. argc and argv are static because Qt keeps
// references to them for the application's lifetime.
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
        // Notifiers need an application object, so it must exist before the watch listens.
        app();
        std::filesystem::create_directories(suite.root() / "VELMO" / "lang");
        // Listen may move to a later port and writes the one chosen back into port.
        port = kControlPortFirst;
        ASSERT_EQ(watch.Listen(address, port, suite.programDir() + L"lang/languageVELMO.ini"),
                  ControlPort::ListenResult::listening);
    }

    testsupport::TempSuite suite;
    std::string address = testsupport::privateLoopback();
    int port = 0;
    std::vector<std::int32_t> handled;
    // A std::function member that the serve callback reads at call time, so a test can assign a
    // new handler after construction.
    std::function<void(const ControlFrame&)> handler = [this](const ControlFrame& f) {
        handled.push_back(ParseControlCommand(f).request->devId);
    };
    // Both callbacks capture this and call back into the watch: a readable listener runs
    // AcceptPending, and a readable connection runs ServeData with the current handler.
    ControlPortWatch watch{[this] { watch.AcceptPending(); },
                           [this](int fd) { watch.ServeData(fd, handler); }};
};

// Two separate writes on one connection reach the handler in the order sent. Closing the client
// removes its connection.
TEST_F(WatchTest, every_whole_frame_reaches_the_handler_in_order) {
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 1);
    const ControlFrame b = frameOf(CMD_DELETE_DEVICE, 2);
    ASSERT_TRUE(sendBytes(client.get(), a.data(), a.size()));
    ASSERT_TRUE(sendBytes(client.get(), b.data(), b.size()));
    ASSERT_TRUE(eventuallyPumping([&] { return handled.size() == 2; }, kEventually));
    EXPECT_EQ(handled, (std::vector<std::int32_t>{1, 2}));
    client.reset();
    EXPECT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 0; }, kEventually));
}

// With every place taken, a late client's command is still handled, because the watch closes the
// connection accepted first.
TEST_F(WatchTest, a_client_beyond_the_limit_is_served_in_place_of_the_longest_idle_one) {
    std::vector<platform::UniqueFd> clients;
    for (std::size_t i = 0; i < kControlMaxConnections; ++i) {
        clients.push_back(connectTo(address, port));
        ASSERT_TRUE(clients.back());
        // Waits for each accept, so clients are accepted in vector order.
        ASSERT_TRUE(
            eventuallyPumping([&] { return watch.ConnectionCount() == i + 1; }, kEventually));
    }

    auto late = connectTo(address, port);
    ASSERT_TRUE(late);
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 21);
    ASSERT_TRUE(sendBytes(late.get(), f.data(), f.size()));
    ASSERT_TRUE(eventuallyPumping([&] { return handled.size() == 1; }, kEventually));
    EXPECT_EQ(handled.front(), 21);
    EXPECT_EQ(watch.ConnectionCount(), kControlMaxConnections);
    // The one taken first made room; the others stay.
    char byte;
    EXPECT_TRUE(eventuallyPumping(
        [&] { return platform::waitReadable(clients.front().get(), 0ms); }, kEventually));
    // recv returning 0 shows the server closed the first connection.
    EXPECT_EQ(::recv(clients.front().get(), &byte, 1, MSG_DONTWAIT), 0);
    // The last connection stays open with nothing to read.
    EXPECT_FALSE(platform::waitReadable(clients.back().get(), 0ms));
}

// A handler that spins a nested event loop must not have a second command delivered inside it.
// inside marks an active call, and nested records any entry while one was active.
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
        // Only the first call sends the second command and spins the nested loop.
        if (handled.size() == 1) {
            // The second command arrives while the first one's message box runs its own loop.
            const ControlFrame g = frameOf(CMD_DELETE_DEVICE, 2);
            ASSERT_TRUE(sendBytes(second.get(), g.data(), g.size()));
            QEventLoop box;
            // Pumps events for about 200 ms, enough for the second connection's notifier to fire
            // if the watch allowed re-entry.
            for (int i = 0; i < 20; ++i) box.processEvents(QEventLoop::AllEvents, 10);
        }
        inside = false;
    };
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 1);
    ASSERT_TRUE(sendBytes(first.get(), f.data(), f.size()));
    ASSERT_TRUE(eventuallyPumping([&] { return handled.size() == 2; }, kEventually));
    // The second command ran only after the first handler returned.
    EXPECT_FALSE(nested);
    EXPECT_EQ(handled, (std::vector<std::int32_t>{1, 2}));
}

// Five connections pouring junk must not starve a new client whose command needs serving.
TEST_F(WatchTest, a_command_is_read_while_other_connections_pour_junk) {
    constexpr std::size_t kPouring = 5;
    testsupport::ControlFlood flood(address, port, kPouring,
                                    testsupport::ControlFlood::Kind::pouring);
    // The junk is under way on every connection: more than may come without a pause.
    ASSERT_TRUE(eventuallyPumping(
        [&] {
            // Waits until all five are accepted and, in total, more than kControlMaxUnjudged per
            // connection has been sent, so drops are under way.
            return watch.ConnectionCount() == kPouring &&
                   flood.poured() > kPouring * kControlMaxUnjudged;
        },
        kEventually));

    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 5);
    ASSERT_TRUE(sendBytes(client.get(), f.data(), f.size()));
    EXPECT_TRUE(eventuallyPumping([&] { return handled.size() == 1; }, kEventually));
    EXPECT_EQ(handled, std::vector<std::int32_t>{5});
}

// Whether the server side of every connection has read all that was sent to it.
bool everythingRead(const ControlPortWatch& watch) {
    // A failing ioctl or any unread byte means not everything was read.
    for (const int fd : watch.Port().ConnectionFds()) {
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting != 0) return false;
    }
    return true;
}

// Strays of every command code and many lengths, each read alone at a rest, run nothing, and the
// next whole frame on the same connection runs.
TEST_F(WatchTest, stray_bytes_that_look_like_a_command_run_nothing_and_the_next_frame_runs) {
    const ControlFrame good = frameOf(CMD_DELETE_DEVICE, 777777);
    for (const std::uint8_t code : {1, 2, 3, 4}) {
        for (const std::size_t length : {1, 4, 10, 12, 36, 64, 100, 116, 127}) {
            SCOPED_TRACE("code " + std::to_string(code) + ", " + std::to_string(length) + " bytes");
            // As seen on a live port: a command byte, a device id, then anything.
            std::vector<std::uint8_t> stray(length, 0);
            stray[0] = code;
            const char junk[] = "junk";
            // Bytes 1 to 3 stay 0, byte 4 is 1 and bytes 5 to 7 are 0, so they read as device id
            // 1. From byte 8 on the pattern "junk" repeats through i % 4: byte 8 is 'j', byte 11
            // is 'k'.
            for (std::size_t i = 4; i < length; ++i) {
                stray[i] = i < 8 ? (i == 4 ? 1 : 0) : static_cast<std::uint8_t>(junk[i % 4]);
            }
            handled.clear();
            auto client = connectTo(address, port);
            ASSERT_TRUE(client);
            ASSERT_TRUE(sendBytes(client.get(), stray.data(), stray.size()));
            // Waiting until the server has read every byte makes the stray a read of its own
            // before the good frame is sent.
            ASSERT_TRUE(eventuallyPumping(
                [&] { return watch.ConnectionCount() == 1 && everythingRead(watch); },
                kEventually));
            ASSERT_TRUE(sendBytes(client.get(), good.data(), good.size()));
            ASSERT_TRUE(eventuallyPumping([&] { return !handled.empty(); }, kEventually));
            ASSERT_TRUE(eventuallyPumping(
                [&] {
                    const auto fds = watch.Port().ConnectionFds();
                    return everythingRead(watch) &&
                           (fds.empty() || watch.Port().PendingBytes(fds.front()) == 0);
                },
                kEventually));
            // Only the good frame ran, so no stray was joined into a command.
            EXPECT_EQ(handled, std::vector<std::int32_t>{777777});
            client.reset();
            // Waiting for zero connections keeps the next iteration's check for one connection
            // accurate.
            ASSERT_TRUE(
                eventuallyPumping([&] { return watch.ConnectionCount() == 0; }, kEventually));
        }
    }
}

// 38 bytes of a delete head and then 90 bytes of 'A', each read before the next write, would form
// a valid 128-byte delete if joined. They must run nothing.
TEST_F(WatchTest, stray_writes_that_add_up_to_a_command_run_nothing) {
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 1; }, kEventually));
    // As seen on a live port: 38 bytes of a delete of device 1, then 90 bytes of 'A', each read
    // before the next is written.
    std::vector<std::uint8_t> first(38, 'A');
    const std::uint8_t head[] = {2, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), first.begin());
    const std::vector<std::uint8_t> second(90, 'A');
    // as_const gives both pointers the type const vector*, which the braced list needs in order to
    // deduce one element type.
    for (const std::vector<std::uint8_t>* piece : {&std::as_const(first), &second}) {
        ASSERT_TRUE(sendBytes(client.get(), piece->data(), piece->size()));
        // Both the socket and the framer must be empty before the next piece, so each piece is
        // judged at its own rest.
        ASSERT_TRUE(eventuallyPumping(
            [&] {
                return everythingRead(watch) &&
                       watch.Port().PendingBytes(watch.Port().ConnectionFds().front()) == 0;
            },
            kEventually));
    }
    const ControlFrame c = frameOf(CMD_DELETE_DEVICE, 12);
    ASSERT_TRUE(sendBytes(client.get(), c.data(), c.size()));
    ASSERT_TRUE(eventuallyPumping([&] { return !handled.empty(); }, kEventually));
    // Only device 12 ran, so the 38 and 90 byte pieces were not joined into a command.
    EXPECT_EQ(handled, (std::vector<std::int32_t>{12}));
}

// A plain test rather than the fixture, because the time scale is set before the watch exists and
// restored only after the watch is destroyed.
TEST(WatchIdle, connections_that_say_nothing_are_closed_so_a_waiting_client_is_served) {
    app();
    // Sets the platform time scale to 0.01 for this test; it is set back to 1.0 at the end.
    platform::setTimeScale(0.01);
    testsupport::TempSuite suite;
    std::filesystem::create_directories(suite.root() / "VELMO" / "lang");
    const std::string address = testsupport::privateLoopback();
    std::vector<std::int32_t> handled;
    // Declared before it is assigned, so the callbacks can capture the pointer by reference and
    // reach the watch once it is constructed.
    std::unique_ptr<ControlPortWatch> watch;
    watch = std::make_unique<ControlPortWatch>(
        [&] { watch->AcceptPending(); },
        [&](int fd) {
            watch->ServeData(fd, [&](const ControlFrame& f) {
                handled.push_back(ParseControlCommand(f).request->devId);
            });
        });
    int port = kControlPortFirst;
    ASSERT_EQ(watch->Listen(address, port, suite.programDir() + L"lang/languageVELMO.ini"),
              ControlPort::ListenResult::listening);
    // Every place taken by a connection that sends nothing; the client comes after them.
    std::vector<platform::UniqueFd> idle;
    // Opens every place without waiting for accepts; the notifiers take them as events run.
    for (std::size_t i = 0; i < kControlMaxConnections; ++i) {
        idle.push_back(connectTo(address, port));
        ASSERT_TRUE(idle.back());
    }
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 21);
    ASSERT_TRUE(sendBytes(client.get(), f.data(), f.size()));
    // The late client is served only after idle connections are closed to make room.
    EXPECT_TRUE(eventuallyPumping([&] { return handled.size() == 1; }, kEventually));
    EXPECT_EQ(handled, std::vector<std::int32_t>{21});
    // The idle ones were closed by the server: each sees the end of its stream. Those that
    // connected last may fall idle only after the client was served, so the window's events
    // keep running meanwhile.
    for (const auto& fd : idle) {
        char byte;
        EXPECT_TRUE(eventuallyPumping(
            [&] { return platform::waitReadable(fd.get(), std::chrono::milliseconds(0)); },
            kEventually));
        // Each idle client sees the end of its stream, so the server closed it rather than merely
        // ignoring it.
        EXPECT_EQ(::recv(fd.get(), &byte, 1, MSG_DONTWAIT), 0);
    }
    // Destroys the watch while the scale is still 0.01, then restores the normal clock for later
    // tests.
    watch.reset();
    platform::setTimeScale(1.0);
}

TEST_F(WatchTest, close_stops_serving_and_frees_the_port) {
    auto client = connectTo(address, port);
    ASSERT_TRUE(eventuallyPumping([&] { return watch.ConnectionCount() == 1; }, kEventually));
    // Close drops the listening socket and every connection at once.
    watch.Close();
    EXPECT_FALSE(watch.IsListening());
    EXPECT_EQ(watch.ConnectionCount(), 0u);
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 1);
    // The result is not checked, because the server side is already closed.
    sendBytes(client.get(), f.data(), f.size());
    // Pumps events for a while, so any remaining notifier would have fired and delivered the
    // frame.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(handled.empty());
}

}  // namespace

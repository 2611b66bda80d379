/*
 * Tests the outside control client's database writes and its command sending. AddDeviceRows,
 * SetCredentialRows and RemoveDeviceRows act on a fresh database copy in each test's own TempDir,
 * and each test reads the result back with count. SendCommand is checked against non-loopback
 * hosts. Run is checked against a listening ControlPort: it must write the rows and then send a
 * single frame whose devId matches the stored row.
 */
#include "tools/ctlclient/ctl_client.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sqlite/cppsqlite3.h"
#include "server/tests/core_test_support.h"
#include "server/tests/ctl_loopback.h"

namespace {

using namespace std::chrono_literals;

class CtlClientTest : public ::testing::Test {
protected:
    // Opens the database anew on each call and returns the first column of the first row; every
    // query passed is a count(*), so one row always comes back. The text is bound to placeholder 1
    // only when it is non-empty, so a query without a placeholder is passed no text; the test at
    // 90 writes its empty user name into the SQL itself.
    int count(const char* sql, const std::string& bound = {}) {
        CppSQLite3DB db;
        db.open(dbPath.c_str(), false);
        auto stmt = db.compileStatement(sql);
        if (!bound.empty()) stmt.bind(1, bound);
        auto q = stmt.execQuery();
        return q.getIntField(0);
    }

    coretest::TempDir dir;
    // dir is declared before dbPath, so the temporary directory exists when copyDatabase runs in
    // this initializer.
    std::string dbPath = coretest::copyDatabase(dir.path()).string();
    std::string error;
};

TEST_F(CtlClientTest, add_writes_the_device_row_and_a_plan_per_channel_with_its_devid) {
    ctlclient::DeviceRows rows;
    rows.ip = "127.0.0.9";
    rows.port = 8554;
    rows.channels = 2;
    rows.userName = "admin";
    rows.password = "secret";
    const auto devId = ctlclient::AddDeviceRows(dbPath, rows, error);
    ASSERT_TRUE(devId) << error;
    EXPECT_EQ(count("select count(*) from DeviceInfo where IPAddr = ?", "127.0.0.9"), 1);
    // Each channel gets 28 schedule rows: 7 whole-day periods checked below plus 21 empty ones, so
    // 2 channels give 56.
    EXPECT_EQ(count("select count(*) from Schedule where IPAddr = ?", "127.0.0.9"), 2 * 28);
    // Every schedule row of the device carries the devId that AddDeviceRows returned; the id is
    // bound as text.
    EXPECT_EQ(count("select count(*) from Schedule where DevID = ?", std::to_string(*devId)),
              2 * 28);
    // Period 0 of every day covers the day; the other periods are empty.
    EXPECT_EQ(count("select count(*) from Schedule where TimeIndex = 0 and StartHour = 0 and "
                    "EndHour = 23 and EndMin = 59 and EndSec = 59"),
              2 * 7);
    // Empty periods are recognised by an end hour of 0: 21 per channel.
    EXPECT_EQ(count("select count(*) from Schedule where TimeIndex > 0 and EndHour = 0"), 2 * 21);
}

// The first add leaves channels at its default, and the 28 rows at 62 show that this default
// yields one channel. The refused second add asks for 3 channels, yet the total stays 28, so the
// refusal writes no schedule rows.
TEST_F(CtlClientTest, add_refuses_an_ip_already_present_and_writes_nothing) {
    ctlclient::DeviceRows rows;
    rows.ip = "127.0.0.9";
    ASSERT_TRUE(ctlclient::AddDeviceRows(dbPath, rows, error));
    rows.channels = 3;
    EXPECT_FALSE(ctlclient::AddDeviceRows(dbPath, rows, error));
    EXPECT_NE(error.find("already"), std::string::npos);
    EXPECT_EQ(count("select count(*) from Schedule"), 28);
}

TEST_F(CtlClientTest, texts_are_stored_as_given_never_as_sql) {
    ctlclient::DeviceRows rows;
    rows.ip = "127.0.0.9";
    // The name holds a quote and SQL comment characters; the Schedule count of 28 at 71 shows the
    // table still exists and the name was stored as a value.
    rows.name = "a';drop table Schedule--";
    ASSERT_TRUE(ctlclient::AddDeviceRows(dbPath, rows, error)) << error;
    EXPECT_EQ(count("select count(*) from DeviceInfo where DevName = ?", rows.name), 1);
    EXPECT_EQ(count("select count(*) from Schedule"), 28);
}

// A host name in place of a dotted address and a 32-character password are each refused, and the
// count of 0 shows that neither attempt left a row.
TEST_F(CtlClientTest, refuses_values_the_record_cannot_hold) {
    ctlclient::DeviceRows rows;
    rows.ip = "camera.local";
    EXPECT_FALSE(ctlclient::AddDeviceRows(dbPath, rows, error));
    rows.ip = "127.0.0.9";
    rows.password = std::string(32, 'p');
    EXPECT_FALSE(ctlclient::AddDeviceRows(dbPath, rows, error));
    EXPECT_EQ(count("select count(*) from DeviceInfo"), 0);
}

TEST_F(CtlClientTest, remove_and_credentials_act_on_the_rows_of_the_ip) {
    ctlclient::DeviceRows rows;
    rows.ip = "127.0.0.9";
    const auto devId = ctlclient::AddDeviceRows(dbPath, rows, error);
    ASSERT_TRUE(devId);
    // SetCredentialRows and RemoveDeviceRows return the devId of the rows found for the IP. An
    // empty user name is stored as empty text.
    EXPECT_EQ(ctlclient::SetCredentialRows(dbPath, "127.0.0.9", "", "new", error), devId);
    EXPECT_EQ(count("select count(*) from DeviceInfo where UserName = '' and Password = ?", "new"),
              1);
    EXPECT_EQ(ctlclient::RemoveDeviceRows(dbPath, "127.0.0.9", error), devId);
    EXPECT_EQ(count("select count(*) from DeviceInfo"), 0);
    EXPECT_EQ(count("select count(*) from Schedule"), 0);
    // Once the rows are gone, a second remove finds nothing and fails.
    EXPECT_FALSE(ctlclient::RemoveDeviceRows(dbPath, "127.0.0.9", error));
}

// The wildcard address and the name "localhost" are refused like remote addresses, before any
// connection; the error text must mention "loopback".
TEST_F(CtlClientTest, speaks_to_loopback_servers_only) {
    __ControlCommand c;
    c.nCommand = CMD_STOP_DISK_CHECK;
    for (const char* host : {"10.0.0.1", "192.168.1.1", "0.0.0.0", "localhost"}) {
        EXPECT_FALSE(ctlclient::SendCommand(host, kControlPortFirst, c, error)) << host;
        EXPECT_NE(error.find("loopback"), std::string::npos) << host;
    }
}

// The server listens on a private loopback address, and the tool is pointed at it with --host and
// at the same ini file.
TEST_F(CtlClientTest, the_tool_writes_the_rows_then_sends_the_command_in_one_frame) {
    const std::string address = testsupport::privateLoopback();
    ControlPort server;
    int port = kControlPortFirst;
    ASSERT_EQ(server.Listen(address, port, (dir.path() / "lang.ini").wstring()),
              ControlPort::ListenResult::listening);

    const int rc = ctlclient::Run({"--db", dbPath, "--host", address, "--ini",
                                   (dir.path() / "lang.ini").string(), "add", "--ip", "127.0.0.7",
                                   "--port", "8554", "--channels", "2"});
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(platform::waitReadable(server.ListenFd(), testsupport::kEventually));
    const int fd = server.Accept();
    ASSERT_GE(fd, 0);
    std::vector<ControlFrame> frames;
    // Reads until a frame arrives, the socket stays silent for kEventually, or the peer closes;
    // the break on close keeps a closed socket from being polled again.
    while (frames.empty() && platform::waitReadable(fd, testsupport::kEventually)) {
        auto r = server.Read(fd);
        frames = r.frames;
        if (r.closed) break;
    }
    ASSERT_EQ(frames.size(), 1u);
    const auto parsed = ParseControlCommand(frames[0]);
    ASSERT_TRUE(parsed.request);
    EXPECT_EQ(parsed.request->code, CMD_ADD_DEVICE);
    EXPECT_EQ(parsed.request->ip, "127.0.0.7");
    // The devId in the frame names an existing DeviceInfo row, so the rows were written before the
    // command was sent.
    EXPECT_EQ(count("select count(*) from DeviceInfo where DevID = ?",
                    std::to_string(parsed.request->devId)),
              1);
}

}  // namespace

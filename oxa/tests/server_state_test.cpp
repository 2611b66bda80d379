// The line the device commands end with, read from the suite's files: a server that runs holds
// its instance lock, as the test does here.
#include "oxa/server_state.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "oxa/device_store.h"
#include "oxa/tests/client_suite.h"
#include "platform/instance/instance_lock.h"
#include "platform/sqlite/cppsqlite3.h"

namespace {

namespace fs = std::filesystem;

struct StateCase {
    const char* name;
    bool running;
    const char* flag;
    bool diskChosen;
    bool driveMapped;
    bool device;
    bool autoRecord;
    const char* says;
};

TEST(ServerState, says_whether_the_server_records_and_why_not) {
    const StateCase cases[] = {
        {"not running", false, "1", true, true, true, true, "the server is not running"},
        {"recording", true, "1", true, true, true, true, "the server records"},
        {"no disk chosen", true, "0", false, true, true, true, "no recording disk is chosen"},
        {"drive not there", true, "0", true, false, true, true, "are not there"},
        {"no device", true, "0", true, true, false, true, "it has no device"},
        {"automatic off", true, "0", true, true, true, false, "automatic recording is off"},
        {"stopped", true, "0", true, true, true, true, "recording was stopped"},
        {"flag damaged", true, "x", true, true, true, true, "recording was stopped"},
    };
    for (const StateCase& c : cases) {
        oxatest::ClientSuite suite;
        const fs::path velmo = suite.root() / "VELMO";
        fs::create_directories(velmo / "LogFile");
        std::ofstream(velmo / "Flag.ini") << "[FlagInfo]\nflag=" << c.flag << "\n";
        if (c.diskChosen) {
            std::ofstream(velmo / "LogFile/diskCfg.ini", std::ios::binary) << std::string(
                "\x01\x00\x01\x00\x00\x00"
                "D\x00:\x00\\\x00\x00\x00",
                14);
        }
        if (!c.driveMapped) std::ofstream(suite.root() / "config/drives.ini") << "[Drives]\n";
        if (c.device) {
            oxa::DeviceRows rows;
            rows.ip = "127.0.0.1";
            oxa::Failure failure;
            ASSERT_TRUE(oxa::AddDeviceRows(suite.db(), rows, failure)) << failure.message;
        }
        {
            CppSQLite3DB db;
            db.open(suite.db().c_str(), false);
            db.execDML(c.autoRecord ? "update VideoConfig set IsAutoRecord = 1"
                                    : "update VideoConfig set IsAutoRecord = 0");
        }
        std::unique_ptr<platform::InstanceLock> server;
        if (c.running) {
            server = std::make_unique<platform::InstanceLock>((velmo / "Tessly.lock").string());
        }
        const oxa::ServerStateReport report = oxa::ReadServerState(suite.files());
        EXPECT_NE(report.line.find(c.says), std::string::npos) << c.name << ": " << report.line;
        EXPECT_EQ(report.state == oxa::ServerState::idle, c.running && c.flag[0] != '1') << c.name;
    }
}

}  // namespace

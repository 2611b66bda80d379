// The client program as a user runs it: exit codes, messages, and what it leaves on disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "oxa/tests/client_program.h"
#include "oxa/tests/client_suite.h"
#include "platform/fs/fs.h"
#include "platform/kwnet/tests/test_support.h"
#include "player/core/device_list.h"
#include "player/core/local_config_store.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/recording_file.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the client as a separate program through oxa(args, input) against the fixture's
// suite and gets back its exit code and output.
class ClientProgram : public oxatest::ClientProgramTest {};

TEST_F(ClientProgram, refusals_give_their_exit_code_and_message_and_change_nothing) {
    ASSERT_EQ(
        oxa({"device", "add", "127.0.0.1", "--channels", "2", "--password-stdin"}, "pw\n").exitCode,
        0);
    // In these cases, exit 3 goes with a device that exists already or is missing, and exit 2 goes
    // with bad arguments. The two 32-character passwords show that the limit holds with or without
    // a trailing newline.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"device", "add", "127.0.0.1"}, "", 3, "a device with IP 127.0.0.1 exists already"},
        {{"device", "remove", "127.0.0.77"}, "", 3, "no device with IP 127.0.0.77"},
        {{"device", "credentials", "127.0.0.77", "--user", "x"}, "", 3, "no device with IP"},
        {{"record", "127.0.0.77"}, "", 3, "no device with IP"},
        {{"device", "add", "127.0.0.5", "--plan", "18:00:00-08:00:00"}, "", 2, "--plan takes"},
        {{"device", "add", "127.0.0.5", "--plan", "weekdays"}, "", 2, "--plan takes"},
        {{"device", "add", "127.0.0.5", "--password-stdin"},
         std::string(32, 'p') + "\n",
         2,
         "the password is longer than 31 characters"},
        {{"device", "credentials", "127.0.0.1", "--password-stdin"},
         std::string(32, 'p'),
         2,
         "the password is longer than 31 characters"},
        {{"device", "add", "300.0.0.1"}, "", 2, "not a dotted IPv4 address: 300.0.0.1"},
        {{"device", "add", "127.0.0.5", "--port", "70000"}, "", 2, "--port takes a number"},
        {{"device", "add", "127.0.0.5", "--password", "secret"},
         "",
         2,
         "unknown option --password"},
        {{"device", "credentials", "127.0.0.1"}, "", 2, "nothing to change"},
        {{"record", "127.0.0.1", "--channel", "2"}, "", 2, "has 2 channel(s)"},
        {{"device", "rename", "127.0.0.1"}, "", 2, "unknown device command"},
    };
    // state() is taken before every case, so any refusal that writes anything is caught at that
    // case.
    for (const auto& c : cases) {
        const std::string before = state();
        const auto result = oxa(c.args, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_EQ(state(), before) << c.message;
    }
    // Only the base device is left, so no refused add slipped a row in.
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo"), 1);
}

TEST_F(ClientProgram, a_missing_server_database_is_its_own_exit_code) {
    // A read command and a write command must both stop with exit 4. The final check shows that
    // the add does not create a new database in place of the missing one.
    fs::remove(suite.db());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"device", "list"}, {"device", "add", "127.0.0.1"}}) {
        const auto result = oxa(args);
        EXPECT_EQ(result.exitCode, 4) << result.output;
        EXPECT_NE(result.output.find("no server database"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(suite.db()));
}

TEST_F(ClientProgram, add_keeps_the_player_list_and_list_never_shows_a_password) {
    std::ofstream(suite.root() / "password.txt") << "s3cret-word\n";
    const auto added = oxa({"device", "add", "127.0.0.2", "--name", "Склад", "--user", "admin",
                            "--password-file", (suite.root() / "password.txt").string(), "--plan",
                            "08:00:00-18:00:00", "--port", "8554"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    // The add succeeds even though no server is running, and it reports that the server is not
    // running.
    EXPECT_NE(added.output.find("the server is not running"), std::string::npos);
    // The password reaches the client only through --password-file. This query shows that its
    // trailing newline is not stored.
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo where Password = 's3cret-word'"), 1);

    const auto list = oxa({"device", "list"});
    ASSERT_EQ(list.exitCode, 0);
    EXPECT_NE(list.output.find("127.0.0.2"), std::string::npos);
    EXPECT_NE(list.output.find("8554"), std::string::npos);
    EXPECT_NE(list.output.find("Склад"), std::string::npos);
    EXPECT_NE(list.output.find("08:00:00-18:00:00"), std::string::npos);
    // Searching for the prefix catches any part of the password being shown, not only the whole
    // word.
    EXPECT_EQ(list.output.find("s3cret"), std::string::npos);

    DeviceMap read;
    // The binary list file is read back with ReadDeviceList and keyed by IP. Both the add and the
    // later remove are checked this way.
    ASSERT_TRUE(ReadDeviceList(*Utf8ToWide(suite.files().deviceList().string()), read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at(L"127.0.0.2").szName, L"Склад");

    ASSERT_EQ(oxa({"device", "remove", "127.0.0.2"}).exitCode, 0);
    read.clear();
    ASSERT_TRUE(ReadDeviceList(*Utf8ToWide(suite.files().deviceList().string()), read));
    EXPECT_TRUE(read.empty());
}

TEST_F(ClientProgram, init_makes_the_local_configuration_once) {
    const auto first = oxa({"init"});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const fs::path db = suite.files().localConfigDb();
    CLocalConfigStore store;
    ASSERT_NE(store.Open(*Utf8ToWide(db.string())), nullptr);
    LocalConfigPaths paths = LocalConfigPaths::Defaults();
    ASSERT_EQ(store.ReadLocalConfig(paths), 1);
    store.Close();
    // The stored paths are D: paths. The loop below shows that the folders themselves are made
    // under the suite's disks/D folder.
    EXPECT_EQ(paths.szRecordPath, L"D:\\OXA\\Record\\");
    EXPECT_EQ(paths.szBackPath, L"D:\\OXA\\Backup\\");
    EXPECT_EQ(paths.szAlarmPath, L"D:\\OXA\\AlarmRecord\\");
    EXPECT_EQ(paths.szPicPath, L"D:\\OXA\\Pic\\");
    for (const char* folder : {"Record", "Backup", "AlarmRecord", "Pic"})
        EXPECT_TRUE(fs::is_directory(suite.root() / "disks/D/OXA" / folder)) << folder;
    DeviceMap read;
    EXPECT_TRUE(ReadDeviceList(*Utf8ToWide(suite.files().deviceList().string()), read));

    // These are the database bytes before the second init. That run must exit 3 and leave the
    // bytes as they were.
    const std::string before = platform::readFile(db.string()).value_or("");
    const auto second = oxa({"init"});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_NE(second.output.find("left as it is"), std::string::npos);
    EXPECT_EQ(platform::readFile(db.string()), before);
}

TEST_F(ClientProgram, stamp_starts_the_stamp_service_and_the_file_gets_its_stamp) {
    // The service is copied from STAMP_PROGRAM into the suite's Sumrook folder. Its language.ini
    // binds it to a private loopback address.
    const fs::path service = suite.root() / "Sumrook";
    fs::create_directories(service / "config");
    fs::copy_file(STAMP_PROGRAM, service / "Sumrook");
    std::ofstream(service / "config/language.ini")
        << "[SVRCONFIG]\nBINDADDR=" << testsupport::privateLoopback() << "\n";
    const fs::path day = suite.root() / "disks/D/RecordFiles/20261214/IP_127.0.0.1-CH_00";
    fs::create_directories(day);
    const std::string bytes = testsupport::withRecordingHeader(std::string(4096, 'r'));
    std::ofstream(day / "120000.avi", std::ios::binary) << bytes;

    // The run names one existing file and one missing file. The existing file is still asked for,
    // but the missing one makes the run exit 1.
    const auto result = oxa({"stamp", (day / "120000.avi").string(), "missing.avi"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("asked for the stamp of"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("no such file: missing.avi"), std::string::npos);
    // The service stamps what it was asked for before it ends, the client being gone.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto now = platform::readFile((day / "120000.avi").string()).value_or("");
            // This is polled for up to 30 s because the service keeps working after the client has
            // exited. The size check also rules out a file rewritten at another length.
            return now.size() == bytes.size() && now[1888] != '\0';
        },
        std::chrono::seconds(30)));
}

TEST_F(ClientProgram, help_lists_every_command) {
    const auto help = oxa({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* command :
         {"OXA init", "OXA device add IP", "OXA device remove IP", "OXA device credentials IP",
          "OXA device list", "OXA record IP", "OXA stamp FILE...", "OXA run"}) {
        // Each usage line is matched as a fragment, so the help may print more words on the same
        // line.
        EXPECT_NE(help.output.find(command), std::string::npos) << command;
    }
    // Running with no arguments is a usage error with exit 2, unlike --help, which exits 0.
    EXPECT_EQ(oxa({}).exitCode, 2);
}

}  // namespace

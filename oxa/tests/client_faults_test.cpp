// The client program against what goes wrong around it: cameras that can never record, a second
// suite's stamp service on the port, a stamp request the service lost, a command killed half-way,
// and values that must not be cut or shown.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oxa/device_list_file.h"
#include "oxa/device_store.h"
#include "oxa/tests/client_program.h"
#include "oxa/tests/client_suite.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/kwnet/kwnet.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/net/socket.h"
#include "platform/process/process.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/core/control_port.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/recording_file.h"
#include "tools/testsupport/stamped.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;

constexpr auto kLimit = 60s;
constexpr int kStampPort = 20100;
// Small enough that the watch's 60 s rescan and 5 s restart pause come within a test's wait.
constexpr char kTimeScale[] = "0.05";

// The client asks again for a stamp the service lost only at its rescans, and three times in all.
// At kTimeScale those requests span a few seconds, which a restarted service under ASan on a busy
// machine did not always answer within; at this scale they span about a minute.
constexpr char kRetryTimeScale[] = "0.25";

std::string timeScaleEnv(const char* scale = kTimeScale) {
    return std::string(platform::kTimeScaleEnv) + "=" + scale;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A finished, unstamped recording.
void writeRecording(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << testsupport::withRecordingHeader(std::string(4096, 'r'));
}

// Installs the stamp service into a suite folder, listening on the address.
void installStampService(const fs::path& suite, const std::string& address) {
    const fs::path dir = suite / "Sumrook";
    fs::create_directories(dir / "config");
    fs::copy_file(STAMP_PROGRAM, dir / "Sumrook", fs::copy_options::overwrite_existing);
    std::ofstream ini(dir / "config/language.ini");
    ini << "[SVRCONFIG]\nBINDADDR=" << address << "\n";
}

// Installs the client into its folder of the suite, where the suite's stamp service looks for
// it; the installed program.
fs::path installClient(const fs::path& suite) {
    const fs::path program = suite / "OXA" / "OXA";
    fs::create_directories(program.parent_path());
    fs::copy_file(OXA_PROGRAM, program, fs::copy_options::overwrite_existing);
    return program;
}

class ClientFaults : public oxatest::ClientProgramTest {
protected:
    void SetUp() override {
        ClientProgramTest::SetUp();
        // The list file as the install leaves it, so a refusal can be seen to change nothing.
        oxa({"device", "list"});
    }
    // The list file says what the database holds, and no temporary file of it is left.
    ::testing::AssertionResult listInStep() {
        oxa::Failure failure;
        const auto devices = oxa::ListDevices(suite.db(), failure);
        if (!devices) return ::testing::AssertionFailure() << failure.message;
        const fs::path list = suite.files().deviceList();
        if (platform::readFile(list.string()) != oxa::EncodeDeviceList(*devices))
            return ::testing::AssertionFailure() << "the list file differs from the database";
        for (const auto& entry : fs::directory_iterator(list.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("rgn_dev.bin.", 0) == 0)
                return ::testing::AssertionFailure() << "left behind: " << name;
        }
        return ::testing::AssertionSuccess();
    }
    fs::path recording(const char* name = "120000.avi") const {
        return suite.root() / "disks/D/RecordFiles/20261214/IP_127.0.0.1-CH_00" / name;
    }
    oxatest::ProgramResult addCamera(const std::string& ip) {
        return oxa({"device", "add", ip, "--password-stdin"}, "pw\n");
    }
};

std::string cyrillic31() {
    std::string text;
    for (int i = 0; i < 31; ++i) text += "Ж";
    return text;
}

TEST_F(ClientFaults, cameras_that_can_never_record_are_refused_as_the_device_library_refuses) {
    const struct {
        std::string ip, user, password, name;
        const char* message;
    } cases[] = {
        {"127.0.0.5", "ad:min", "pw", "", "holds a colon"},
        {"127.0.0.010", "admin", "pw", "", "leading zero"},
        {"0.0.0.0", "admin", "pw", "", "not the address of one device"},
        {"255.255.255.255", "admin", "pw", "", "not the address of one device (broadcast)"},
        {"224.0.0.251", "admin", "pw", "", "(multicast)"},
        {"239.1.2.3", "admin", "pw", "", "(multicast)"},
        {"127.0.0.5", std::string(22, '!'), std::string(21, '!'), "", "too long for the stream"},
        {"127.0.0.5", "admin", std::string("pa\0ss", 5), "", "NUL byte"},
        {"127.0.0.5", "admin", "pw", "   ", "blank only"},
        {"127.0.0.5", "admin", "pw", "\u00A0\u3000", "blank only"},
        {"127.0.0.5", "admin", "pw", "\u00AD", "blank only"},
        {"127.0.0.5", "admin", "pw", "\u3164\u2800", "blank only"},
        {"127.0.0.5", "admin", "pw", "\u180E\u034F", "blank only"},
        {"127.0.0.5", "admin", "pw", "Door\u202Egnp.exe", "invisible character"},
        {"127.0.0.5", "admin", "pw", "Do\u200Bor", "invisible character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"device", "add", c.ip, "--user", c.user, "--password-stdin"};
        if (!c.name.empty()) args.insert(args.end(), {"--name", c.name});
        const std::string before = state();
        const auto result = oxa(args, c.password + "\n");
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        EXPECT_TRUE(state() == before);
        // What the client refuses for the address or credentials, the library refuses too.
        if (c.name.empty() && c.password.find('\0') == std::string::npos) {
            EXPECT_EQ(kw_net_initServerInfo(c.ip.c_str(), 554, c.user.c_str(), c.password.c_str()),
                      0u);
        }
    }

    // 31 Cyrillic letters are 62 bytes: the record takes them, and so does the library.
    const std::string password = cyrillic31();
    const auto added =
        oxa({"device", "add", "127.0.0.5", "--user", "admin", "--password-stdin"}, password + "\n");
    EXPECT_EQ(added.exitCode, 0) << added.output;
    const KW_HANDLE h = kw_net_initServerInfo("127.0.0.5", 554, "admin", password.c_str());
    EXPECT_NE(h, 0u);
    kw_net_deinitServerInfo(h);
}

// The control command holds each credential in 32 bytes: 31 Cyrillic letters (62 bytes) would
// arrive cut, so the server is told to reload the device from its rows instead.
TEST_F(ClientFaults, a_credential_the_command_cannot_hold_reloads_the_device) {
    const std::string address = testsupport::privateLoopback();
    platform::UniqueFd listener = platform::listenTcp(address, 0);
    ASSERT_TRUE(listener);
    std::ofstream(suite.files().serverIni())
        << "[SVRCONFIG]\nSVRPORT=" << platform::localPort(listener.get())
        << "\nBINDADDR=" << address << "\n";
    ASSERT_EQ(addCamera("127.0.0.1").exitCode, 0);
    const int devId = suite.count("select DevID from DeviceInfo where IPAddr = '127.0.0.1'");
    // The running server holds its instance lock, and its state file shows the camera recorded
    // (by a start later than any command of the test).
    const int lock = ::open(suite.files().serverLock().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::ofstream(suite.root() / "VELMO/Tessly.state")
        << "pid=" << ::getpid() << "\nphase=recording\nchannel=" << devId
        << "|127.0.0.1|554|0|3|9000000000000000000|none|\n";
    std::ofstream(suite.root() / "VELMO/Flag.ini") << "[FlagInfo]\nflag=1\n";

    const struct {
        std::string password;
        std::vector<int> commands;
    } cases[] = {{"short", {4}}, {cyrillic31(), {2, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        std::string received;
        std::thread server([&] {
            if (!platform::waitReadable(listener.get(), kLimit)) return;
            platform::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char buffer[512];
            for (ssize_t n; conn && (n = ::read(conn.get(), buffer, sizeof(buffer))) > 0;)
                received.append(buffer, static_cast<std::size_t>(n));
        });
        const auto result =
            oxa({"device", "credentials", "127.0.0.1", "--password-stdin"}, c.password + "\n");
        server.join();
        EXPECT_EQ(result.exitCode, 0) << result.output;
        ASSERT_EQ(received.size(), c.commands.size() * kControlCommandSize);
        for (std::size_t i = 0; i < c.commands.size(); ++i) {
            const char* frame = received.data() + i * kControlCommandSize;
            EXPECT_EQ(frame[kCmdCodeOffset], c.commands[i]);
            std::int32_t id = 0;
            std::memcpy(&id, frame + kCmdDevIdOffset, sizeof(id));
            EXPECT_EQ(id, devId);
            if (c.commands[i] == CMD_SET_USER_PASSWORD)
                EXPECT_STREQ(frame + kCmdPasswordOffset, c.password.c_str());
            if (c.commands[i] == CMD_ADD_DEVICE)
                EXPECT_STREQ(frame + kCmdIpAddrOffset, "127.0.0.1");
        }
        EXPECT_EQ(suite.count("select count(*) from DeviceInfo where Password = ?", c.password), 1);
    }
    ::close(lock);
}

TEST_F(ClientFaults, a_password_is_never_shown_nor_cut) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        const char* message;
    } cases[] = {
        {{"device", "add", "127.0.0.5", "--password=s3cr3t-word"}, "", "unknown option --password"},
        {{"device", "credentials", "127.0.0.5", "--password=s3cr3t-word"},
         "",
         "unknown option --password"},
        {{"device", "add", "127.0.0.5", "--password-stdin"},
         std::string("s3cr3t\0-word\n", 13),
         "NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string before = state();
        const auto result = oxa(c.args, c.input);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        EXPECT_FALSE(contains(result.output, "s3cr3t")) << result.output;
        EXPECT_TRUE(state() == before);
    }
}

TEST_F(ClientFaults, stamp_refuses_a_file_outside_every_recording_folder) {
    installStampService(suite.root(), testsupport::privateLoopback());
    ASSERT_EQ(oxa({"init"}).exitCode, 0);
    const fs::path outside = suite.root() / "elsewhere/120000.avi";
    const fs::path linked = suite.root() / "disks/D/RecordFiles/20261214/link";
    writeRecording(outside);
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(outside.parent_path(), linked);
    for (const fs::path& file : {outside, linked / "120000.avi"}) {
        SCOPED_TRACE(file.string());
        const auto result = oxa({"stamp", file.string()});
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_TRUE(contains(result.output, "outside every recording folder")) << result.output;
        EXPECT_FALSE(contains(result.output, "asked for the stamp")) << result.output;
    }
    // A hard link inside a channel folder to the outside file is refused before it is sent.
    const fs::path hard = suite.root() / "disks/D/RecordFiles/20261214/IP_127.0.0.1-CH_00/h.avi";
    fs::create_directories(hard.parent_path());
    fs::create_hard_link(outside, hard);
    const auto result = oxa({"stamp", hard.string()});
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_TRUE(contains(result.output, "more than one name")) << result.output;
    EXPECT_FALSE(contains(result.output, "asked for the stamp")) << result.output;
    EXPECT_FALSE(testsupport::stamped(outside));
}

// Whatever the stamp service would leave unstamped for what the file is or where it lies, OXA
// stamp refuses with the service's reason and exit 2, sending nothing; what a crash of the
// recorder leaves is asked for and stamped.
TEST_F(ClientFaults, stamp_refuses_what_the_stamp_service_refuses_with_its_reason) {
    installStampService(suite.root(), testsupport::privateLoopback());
    const fs::path day = suite.root() / "disks/D/RecordFiles/20261214";
    const auto channel = [&](const std::string& name, fs::perms perms) {
        const fs::path dir = day / ("IP_127.0.0.1-CH_" + name);
        fs::create_directories(dir);
        fs::permissions(dir, perms);
        return dir;
    };
    const fs::perms usual = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    const std::string header = testsupport::withRecordingHeader(std::string(8192, 'r'));
    std::string plain(8192, 'p');
    plain.replace(kStampOffset, kStampSize, std::string(kStampSize, '\0'));
    const struct {
        const char* name;
        fs::path folder;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"a group-writable channel folder", channel("01", usual | fs::perms::group_write), header,
         "may be written by another user than the suite's"},
        {"an other-writable channel folder", channel("02", usual | fs::perms::others_write), header,
         "may be written by another user than the suite's"},
        {"a sticky channel folder open to all",
         channel("03", fs::perms::all | fs::perms::sticky_bit), header,
         "may be written by another user than the suite's"},
        {"a channel folder of another user", channel("04", usual), header,
         "belongs to another user than the suite's"},
        {"no recorder's header", channel("00", usual), plain, "not a recording"},
        {"a crash index reaching into the stamp area", channel("00", usual),
         testsupport::withCrashIndex(std::string(8192, 'r'), 106), "not a recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.folder / (std::string(c.name) + ".avi");
        std::ofstream(file, std::ios::binary) << c.bytes;
        // Only the superuser can give a folder away.
        if (c.folder.filename().string().ends_with("04") &&
            ::chown(c.folder.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
            continue;
        }
        const auto result = oxa({"stamp", file.string()});
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_TRUE(contains(result.output, c.reason)) << result.output;
        EXPECT_FALSE(contains(result.output, "asked for the stamp")) << result.output;
        EXPECT_EQ(platform::readFile(file.string()), c.bytes);
    }
    // A second name of a recording.
    const fs::path original = channel("00", usual) / "130000.avi";
    writeRecording(original);
    fs::create_hard_link(original, original.parent_path() / "second.avi");
    const auto linked = oxa({"stamp", (original.parent_path() / "second.avi").string()});
    EXPECT_EQ(linked.exitCode, 2) << linked.output;
    EXPECT_TRUE(contains(linked.output, "more than one name")) << linked.output;

    // The recorder's file cut by a crash: asked for, stamped by the service, and right.
    const fs::path cut = channel("00", usual) / "140000.avi";
    std::ofstream(cut, std::ios::binary) << testsupport::withCrashIndex(std::string(8192, 'c'), 5);
    const auto asked = oxa({"stamp", cut.string()});
    EXPECT_EQ(asked.exitCode, 0) << asked.output;
    EXPECT_TRUE(contains(asked.output, "asked for the stamp of " + cut.string())) << asked.output;
    ASSERT_TRUE(eventually([&] { return testsupport::stamped(cut); }, kLimit));
    EXPECT_EQ(platform::readFile(cut.string()).value_or("").substr(kStampOffset, kStampSize),
              testsupport::md5sumAfterHeader(cut));
}

TEST_F(ClientFaults, record_refuses_a_record_folder_off_the_recording_drives) {
    ASSERT_EQ(addCamera("127.0.0.1").exitCode, 0);
    ASSERT_EQ(oxa({"init"}).exitCode, 0);
    const fs::path work = suite.root() / "work";
    fs::create_directories(work);
    for (const std::string& folder :
         std::vector<std::string>{"OXA\\Record\\", "Record", (work / "clips").string(), "C:\\"}) {
        SCOPED_TRACE(folder);
        {
            CppSQLite3DB db;
            db.open(suite.files().localConfigDb().c_str(), false);
            auto update = db.compileStatement("update t_LocalConfig set recordfilepath = ?");
            update.bind(1, folder);
            update.execDML();
        }
        const auto result = oxa({"record", "127.0.0.1", "--seconds", "1"});
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(contains(result.output, "not an absolute folder on a mapped recording drive"))
            << result.output;
    }
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(ClientFaults, help_names_the_exit_code_each_command_gives) {
    installStampService(suite.root(), testsupport::privateLoopback());
    const fs::path outside = suite.root() / "elsewhere.avi";
    writeRecording(outside);
    const std::string help = oxa({"--help"}).output;
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* helpWords;  // in the help's line of that code
    } cases[] = {
        {{"device", "add", "127.0.0.010"}, 2, "an address"},
        {{"device", "add", "127.0.0.5", "--name", "  "}, 2, "name"},
        {{"stamp", outside.string()}, 2, "a file outside every recording folder"},
        {{"stamp", (suite.root() / "missing.avi").string()}, 1, "file"},
        {{"device", "remove", "127.0.0.77"}, 3, "no such camera"},
        {{"record", "127.0.0.77"}, 3, "no such camera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto result = oxa(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        const std::string code = "\n  " + std::to_string(c.exitCode) + " ";
        const auto line = help.find(code);
        ASSERT_NE(line, std::string::npos) << help;
        const auto next = help.find("\n  " + std::to_string(c.exitCode + 1) + " ", line);
        EXPECT_TRUE(contains(help.substr(line, next - line), c.helpWords)) << help;
    }
}

// A command killed at any moment leaves the list file and the database apart at worst until the
// next command that touches devices.
TEST_F(ClientFaults, the_next_device_command_repairs_what_a_kill_left) {
    ASSERT_EQ(addCamera("127.0.0.1").exitCode, 0);
    ASSERT_TRUE(listInStep());
    // What a kill between the list file's rename and the commit leaves, with two writers'
    // temporary files.
    auto damage = [&] {
        std::vector<oxa::DeviceRecord> ghost(2);
        ghost[0].ip = "127.0.0.1";
        ghost[1].ip = "127.0.0.200";
        const fs::path list = suite.files().deviceList();
        ASSERT_TRUE(platform::writeFileAtomic(list.string(), oxa::EncodeDeviceList(ghost), 0644));
        std::ofstream(list.string() + ".Ab12Cd") << "partial";
        std::ofstream(list.string() + ".zzzzzz");
    };
    const std::vector<std::vector<std::string>> commands = {
        {"device", "list"},
        {"device", "add", "127.0.0.1"},  // refused: exists already
        {"device", "remove", "127.0.0.77"},
        {"device", "credentials", "127.0.0.1", "--user", "operator"},
        {"record", "127.0.0.77"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        damage();
        oxa(command);
        EXPECT_TRUE(listInStep());
    }
    {
        damage();
        oxatest::Program run(OXA_PROGRAM, {"run"}, suite.root(), suite.root() / "run.log",
                             {std::string(platform::kSuiteDirEnv) + "=" + suite.root().string()});
        EXPECT_TRUE(eventually([&] { return bool(listInStep()); }, kLimit));
    }

    // Kills at random moments of adds and removes.
    std::mt19937 random(std::random_device{}());
    const auto timeOne = [&] {
        const auto start = std::chrono::steady_clock::now();
        addCamera("127.0.0.2");
        oxa({"device", "remove", "127.0.0.2"});
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start) /
               2;
    };
    const auto span = timeOne();
    for (int i = 0; i < 20; ++i) {
        const std::string ip = "127.0.1." + std::to_string(i % 4 + 1);
        const std::vector<std::string> args =
            i % 2 == 0 ? std::vector<std::string>{"device", "add", ip}
                       : std::vector<std::string>{"device", "remove", ip};
        {
            oxatest::Program command(
                OXA_PROGRAM, args, suite.root(), suite.root() / "kill.log",
                {std::string(platform::kSuiteDirEnv) + "=" + suite.root().string()});
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, span.count())(random)));
            ::kill(command.pid(), SIGKILL);
        }
        oxa({"device", "list"});
        EXPECT_TRUE(listInStep()) << "after killing: device " << args[1] << " " << ip;
    }
}

TEST_F(ClientFaults, another_program_on_the_stamp_port_is_never_sent_to) {
    const std::string address = testsupport::privateLoopback();
    installStampService(suite.root(), address);
    // A second suite whose service holds the same port, alive while its client runs.
    testsupport::TempDir other;
    installStampService(other.path(), address);
    const fs::path otherClient = other.path() / "OXA" / "OXA";
    fs::create_directories(otherClient.parent_path());
    fs::copy_file("/bin/sleep", otherClient);
    oxatest::Program otherRun(otherClient, {"600"}, other.path(), "/dev/null", {});
    auto stranger = std::make_unique<oxatest::Program>(
        other.path() / "Sumrook/Sumrook", std::vector<std::string>{}, other.path() / "Sumrook",
        other.path() / "service.log", std::vector<std::string>{});
    ASSERT_TRUE(eventually([&] { return bool(platform::connectTcp(address, kStampPort, 1000ms)); },
                           kLimit));
    const fs::path file = recording();
    writeRecording(file);

    const auto result = oxa({"stamp", file.string()});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_TRUE(contains(result.output, "held by another program")) << result.output;
    EXPECT_FALSE(contains(result.output, "asked for the stamp")) << result.output;

    const fs::path log = suite.root() / "run.log";
    {
        oxatest::Program run(
            installClient(suite.root()), {"run"}, suite.root(), log,
            {std::string(platform::kSuiteDirEnv) + "=" + suite.root().string(), timeScaleEnv()});
        ASSERT_TRUE(eventually(
            [&] { return contains(platform::readFile(log.string()).value_or(""), "held by"); },
            kLimit));
        // Several of the client's restart pauses (5 s scaled) pass: no start is claimed, and the
        // trouble is said once.
        std::this_thread::sleep_for(1500ms);
        std::string text = platform::readFile(log.string()).value_or("");
        EXPECT_FALSE(contains(text, "started the stamp service")) << text;
        EXPECT_FALSE(contains(text, "asked for the stamp")) << text;
        EXPECT_EQ(occurrences(text, "the stamp service's port"), 1u) << text;

        // Once the other suite's service is gone, this suite's starts and stamps.
        stranger.reset();
        EXPECT_TRUE(eventually([&] { return testsupport::stamped(file); }, kLimit));
        text = platform::readFile(log.string()).value_or("");
        EXPECT_TRUE(contains(text, "started the stamp service")) << text;
    }
}

TEST_F(ClientFaults, a_database_query_that_never_ends_does_not_hold_off_sigterm) {
    {
        CppSQLite3DB db;
        db.open(suite.db().c_str(), false);
        db.execDML("alter table DeviceInfo rename to DeviceInfoKept");
        db.execDML(
            "create view DeviceInfo as select k.* from (with recursive r(n) as (select 1 union "
            "all select n + 1 from r) select n from r) as r cross join DeviceInfoKept as k "
            "where r.n < 0");
    }
    oxatest::Program list(OXA_PROGRAM, {"device", "list"}, suite.root(), suite.root() / "list.log",
                          {std::string(platform::kSuiteDirEnv) + "=" + suite.root().string()});
    ASSERT_TRUE(list.started());
    // It has the database open, so its signal handler is in place and the query under way.
    const fs::path fds = "/proc/" + std::to_string(list.pid()) + "/fd";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
                if (fs::read_symlink(it->path(), ec) == suite.db()) return true;
            }
            return false;
        },
        kLimit));
    ASSERT_EQ(::kill(list.pid(), SIGTERM), 0);
    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = list.ended()).has_value(); }, kLimit));
    // Ended by its own hand, with a failure, not by the signal's default action.
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128);
    EXPECT_TRUE(contains(platform::readFile((suite.root() / "list.log").string()).value_or(""),
                         "interrupted"));
}

TEST_F(ClientFaults, a_request_the_service_lost_is_asked_for_again) {
    installStampService(suite.root(), testsupport::privateLoopback());
    const fs::path file = recording();
    fs::create_directories(file.parent_path());
    const fs::path log = suite.root() / "run.log";
    oxatest::Program run(installClient(suite.root()), {"run"}, suite.root(), log,
                         {std::string(platform::kSuiteDirEnv) + "=" + suite.root().string(),
                          timeScaleEnv(kRetryTimeScale)});
    const std::string service = (suite.root() / "Sumrook/Sumrook").string();
    ASSERT_TRUE(eventually(
        [&] {
            return contains(platform::readFile(log.string()).value_or(""),
                            "started the stamp service");
        },
        kLimit));
    const auto pids = platform::findProgramProcesses(service);
    ASSERT_EQ(pids.size(), 1u);
    // Stopped, the service still takes connections into its backlog: the request is sent, and
    // lost with the service.
    ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
    writeRecording(file);
    ASSERT_TRUE(eventually(
        [&] {
            return contains(platform::readFile(log.string()).value_or(""),
                            "asked for the stamp of " + file.string());
        },
        kLimit));
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return testsupport::stamped(file); }, testsupport::kProgramLimit))
        << platform::readFile(log.string()).value_or("");
}

}  // namespace

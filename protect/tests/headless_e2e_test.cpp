// The suite as it runs on a machine without a display: the build installed into a folder of its
// own, started as scripts/run.sh starts it (scripts/supervise.sh) with no display and no platform
// chosen, and one camera added with the client; then the server killed, and the watchdog's new
// server's recordings stamped by the client that the supervision kept. And the VNC mode's display:
// its port on 127.0.0.1 only, offering VNC authentication, its password in a 0600 file.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/stamp.h"
#include "common/text.h"
#include "oxa/tests/client_suite.h"
#include "oxa/tests/installed_suite.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/process/process.h"
#include "server/flag_file.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/recording_tree.h"
#include "tools/testsupport/stamped.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::recordings;

// Each step waits for programs of the suite installed and started as run.sh starts them.
constexpr auto kLimit = testsupport::kProgramLimit;
constexpr auto kRecordingHeaderBytes = static_cast<std::size_t>(kStampedFrom);
// RFB security types.
constexpr int kSecurityNone = 1;
constexpr int kSecurityVncAuth = 2;

// What the supervision runs without, as on a machine without a display: a display, a chosen
// platform (and, as every program of the tests, an inherited suite folder).
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

bool grewPast(const fs::path& file, std::uintmax_t bytes) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return !ec && size > bytes;
}

std::string readText(const fs::path& file) {
    return platform::readFile(file.string()).value_or("");
}

// An X display name nobody serves: no socket of it in the file system nor among the abstract
// ones (/proc/net/unix lists both). Far above the numbers Xvfb -displayfd hands out first.
std::string unusedDisplay() {
    const std::string sockets = readText("/proc/net/unix");
    for (int n = 477; n < 999; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (!fs::exists(socket) && sockets.find(socket + "\n") == std::string::npos)
            return ":" + std::to_string(n);
    }
    return {};
}

class HeadlessSuite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(oxatest::installSuite(suite, dir.path() / "install.log"));
        // The suite's canonical path: the supervision finds its programs by their executables.
        suite = fs::canonical(suite);
        // Only so that parallel tests never meet on the default ports; nothing else is set up.
        const std::string address = testsupport::privateLoopback();
        platform::iniWriteString(*Utf8ToWide((suite / "VELMO/lang/languageVELMO.ini").string()),
                                 L"SVRCONFIG", L"BINDADDR", *Utf8ToWide(address));
        platform::iniWriteString(*Utf8ToWide((suite / "Sumrook/config/language.ini").string()),
                                 L"SVRCONFIG", L"BINDADDR", *Utf8ToWide(address));
    }
    void TearDown() override {
        supervision.reset();
        for (const char* program :
             {"VELMO/Protect", "VELMO/Tessly", "OXA/OXA", "Sumrook/Sumrook"}) {
            for (pid_t pid : platform::findProgramProcesses((suite / program).string()))
                ::kill(pid, SIGKILL);
        }
    }

    // In a process group of its own when started as from a terminal: what the terminal sends
    // (a hang-up, Ctrl-C) goes to the whole group.
    void startAsRunShDoes(std::vector<std::string> env,
                          const std::vector<std::string>& unset = kNoDisplay,
                          bool fromTerminal = false) {
        supervision = std::make_unique<oxatest::Program>(
            SCRIPTS_DIR "/supervise.sh", std::vector<std::string>{"plain", suite.string()},
            fs::path(), dir.path() / "run.log", env, unset, fromTerminal);
        ASSERT_GT(supervision->pid(), 0);
    }
    // Runs a script (or program) to its end; its exit status and what it wrote.
    std::pair<std::optional<int>, std::string> runToEnd(const fs::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& env,
                                                        const std::string& logName,
                                                        const fs::path& where = {}) {
        oxatest::Program run(program, args, where, dir.path() / logName, env, kNoDisplay);
        std::optional<int> status;
        eventually([&] { return (status = run.ended()).has_value(); }, kLimit);
        return {status, readText(dir.path() / logName)};
    }
    std::vector<pid_t> clients() const {
        return platform::findProgramProcesses((suite / "OXA/OXA").string());
    }
    void addCamera(const kwnet::test::TestCam& cam, int channels) {
        const auto added = oxa({"device", "add", kwnet::test::kCameraIp, "--port",
                                std::to_string(cam.port()), "--channels", std::to_string(channels),
                                "--user", kwnet::test::kCameraUser, "--password-stdin"},
                               std::string(kwnet::test::kCameraPassword) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.output;
    }
    // A new log-in of the camera: the server finishes the files it records and starts new ones.
    void relogin() {
        const auto relogged =
            oxa({"device", "credentials", kwnet::test::kCameraIp, "--password-stdin"},
                std::string(kwnet::test::kCameraPassword) + "\n");
        ASSERT_EQ(relogged.exitCode, 0) << relogged.output;
    }
    // A recording of the tree, not among those given, that the server writes.
    bool recordsBeyond(const std::set<fs::path>& known) const {
        for (const auto& file : recordings(tree())) {
            if (!known.contains(file) && grewPast(file, kRecordingHeaderBytes)) return true;
        }
        return false;
    }
    oxatest::ProgramResult oxa(const std::vector<std::string>& args,
                               const std::string& input = {}) {
        return oxatest::runProgram((suite / "OXA/OXA").string(), suite, args, input);
    }
    std::vector<pid_t> servers() const {
        return platform::findProgramProcesses((suite / "VELMO/Tessly").string());
    }
    bool serverListens() const {
        const std::wstring ini = *Utf8ToWide((suite / "VELMO/lang/languageVELMO.ini").string());
        return platform::isFileLocked((suite / "VELMO/Tessly.lock").string()) &&
               platform::iniReadInt(ini, L"SVRCONFIG", L"SVRPORT", 0) != 0;
    }
    std::string logs() const {
        return "run.sh:\n" + readText(dir.path() / "run.log") + "\nwatchdog:\n" +
               readText(suite / "VELMO/LogFile/Protect.log") + "\nclient:\n" +
               readText(suite / "OXA/run.log");
    }
    fs::path tree() const { return suite / "disks/D/RecordFiles"; }

    testsupport::TempDir dir;
    fs::path suite = dir.path() / "suite";
    std::unique_ptr<oxatest::Program> supervision;
};

TEST_F(HeadlessSuite, a_fresh_install_records_the_first_camera_and_stamps_through_a_crash) {
    kwnet::test::TestCam::Options options;
    options.channels = 1;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());

    startAsRunShDoes({});
    ASSERT_TRUE(eventually([&] { return serverListens(); }, kLimit)) << logs();

    const auto added =
        oxa({"device", "add", kwnet::test::kCameraIp, "--port", std::to_string(cam.port()),
             "--channels", "1", "--user", kwnet::test::kCameraUser, "--password-stdin"},
            std::string(kwnet::test::kCameraPassword) + "\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;
    EXPECT_NE(added.output.find("told the server"), std::string::npos) << added.output;
    EXPECT_NE(added.output.find("the server records"), std::string::npos) << added.output;
    ASSERT_TRUE(eventually(
        [&] {
            const auto files = recordings(tree());
            return !files.empty() && grewPast(*files.rbegin(), kRecordingHeaderBytes);
        },
        kLimit))
        << logs();

    // The automatic start found no device: the box nobody could see went to standard error and,
    // with the diagnostic switch as shipped, to the diagnostic log all the same.
    const std::string box = "message box [Tessly] text 130: ";
    EXPECT_NE(readText(dir.path() / "run.log").find(box), std::string::npos) << logs();
    std::string diagnostic;
    for (const auto& e : fs::directory_iterator(suite / "VELMO/tovek_log"))
        diagnostic += readText(e.path());
    EXPECT_NE(diagnostic.find(box), std::string::npos) << diagnostic;

    // Killed: the watchdog's next server records, the supervision and its client stay, and a
    // file the new server finished gets its stamp.
    const std::vector<pid_t> first = servers();
    ASSERT_EQ(first.size(), 1u);
    const auto before = recordings(tree());
    ::kill(first.front(), SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = servers();
            return now.size() == 1 && now.front() != first.front();
        },
        kLimit))
        << logs();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& file : recordings(tree())) {
                if (!before.contains(file) && grewPast(file, kRecordingHeaderBytes)) return true;
            }
            return false;
        },
        kLimit))
        << logs();
    // New credentials make the server log in again, which finishes the file it records.
    const auto relogin = oxa({"device", "credentials", kwnet::test::kCameraIp, "--password-stdin"},
                             std::string(kwnet::test::kCameraPassword) + "\n");
    ASSERT_EQ(relogin.exitCode, 0) << relogin.output;
    fs::path finished;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& file : recordings(tree())) {
                if (!before.contains(file) && !platform::isFileLocked(file.string()) &&
                    testsupport::stamped(file)) {
                    finished = file;
                }
            }
            return !finished.empty();
        },
        kLimit))
        << logs();
    EXPECT_FALSE(supervision->ended()) << logs();
    EXPECT_FALSE(platform::findProgramProcesses((suite / "OXA/OXA").string()).empty());
    // The new server says it records once its start has settled.
    std::string listed;
    EXPECT_TRUE(eventually(
        [&] {
            listed = oxa({"device", "list"}).output;
            return listed.find("the server records") != std::string::npos;
        },
        kLimit))
        << listed;

    // SIGTERM to the supervision closes the server cleanly and ends everything it started.
    ::kill(supervision->pid(), SIGTERM);
    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = supervision->ended()).has_value(); }, kLimit))
        << logs();
    EXPECT_EQ(*status, 0) << logs();
    EXPECT_TRUE(servers().empty());
    EXPECT_TRUE(platform::findProgramProcesses((suite / "VELMO/Protect").string()).empty());
    EXPECT_TRUE(platform::findProgramProcesses((suite / "OXA/OXA").string()).empty());
    const auto flagFile = suite / "VELMO" / kFlagFileName;
    EXPECT_EQ(platform::iniReadString(*Utf8ToWide(flagFile.string()), kFlagFileSection,
                                      kFlagFileKey, L""),
              L"2");
    const auto stopped = oxa({"device", "list"});
    EXPECT_NE(stopped.output.find("the server is not running"), std::string::npos)
        << stopped.output;
}

// The number in the client's last "stopped; N recording(s) not asked for yet" line; -1 when none.
int notAskedAtStop(const std::string& clientLog) {
    const std::string mark = "stopped; ";
    const auto at = clientLog.rfind(mark);
    if (at == std::string::npos) return -1;
    return std::atoi(clientLog.c_str() + at + mark.size());
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Started from a terminal, the supervision, its client and its first server share the
// terminal's process group. A hang-up (the terminal closed, the SSH session dropped) ends none of
// them, and a file recorded after it is stamped. A second supervision of the suite, run.sh with
// or without --vnc, and a second server refuse to start, say why, and leave the first as it was,
// its client's log too.
// Ctrl-C then ends the suite as SIGTERM does: every file the stop cut is stamped, and the
// client's last line counts what it left without a stamp.
TEST_F(HeadlessSuite, a_hang_up_ends_nothing_a_second_start_is_refused_and_ctrl_c_stamps_all) {
    kwnet::test::TestCam::Options options;
    options.channels = 2;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());
    startAsRunShDoes({}, kNoDisplay, true);
    ASSERT_TRUE(eventually([&] { return serverListens(); }, kLimit)) << logs();
    addCamera(cam, 2);
    ASSERT_TRUE(eventually([&] { return recordsBeyond({}); }, kLimit)) << logs();
    const std::vector<pid_t> server = servers();
    const std::vector<pid_t> client = clients();
    ASSERT_EQ(server.size(), 1u);
    ASSERT_EQ(client.size(), 1u);

    ASSERT_EQ(::kill(-supervision->pid(), SIGHUP), 0);
    // A file begun after the hang-up, finished by a new log-in, gets its stamp.
    const auto atHangUp = recordings(tree());
    relogin();
    ASSERT_TRUE(eventually([&] { return recordsBeyond(atHangUp); }, kLimit)) << logs();
    const auto afterHangUp = recordings(tree());
    relogin();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& file : afterHangUp) {
                if (!atHangUp.contains(file) && !platform::isFileLocked(file.string()) &&
                    testsupport::stamped(file))
                    return true;
            }
            return false;
        },
        kLimit))
        << logs();
    EXPECT_TRUE(supervision->running()) << logs();
    EXPECT_EQ(servers(), server) << logs();
    EXPECT_EQ(clients(), client) << logs();

    // A second start finds the suite running and touches nothing of it.
    const std::string refusal =
        "the suite runs already (pid " + std::to_string(supervision->pid()) + "): stop it first";
    const auto [second, secondSaid] = runToEnd(
        SCRIPTS_DIR "/supervise.sh", {"plain", suite.string()}, {}, "second-supervise.log");
    EXPECT_EQ(second.value_or(-1), 1) << secondSaid;
    EXPECT_NE(secondSaid.find(refusal), std::string::npos) << secondSaid;
    // run.sh refuses before it builds or installs anything: nothing goes to its build folder.
    const fs::path neverBuilt = dir.path() / "build-never";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{suite.string()}, {"--vnc", suite.string()}}) {
        const auto [runSh, runShSaid] =
            runToEnd(SCRIPTS_DIR "/run.sh", args, {"BUILD_DIR=" + neverBuilt.string()},
                     "second-run" + std::to_string(args.size()) + ".log");
        EXPECT_EQ(runSh.value_or(-1), 1) << runShSaid;
        EXPECT_NE(runShSaid.find(refusal), std::string::npos) << runShSaid;
    }
    EXPECT_FALSE(fs::exists(neverBuilt));
    // Nor does a second server started by hand: it raises the first one's window and says why
    // it ends.
    const auto [secondServer, secondServerSaid] =
        runToEnd(suite / "VELMO/Tessly", {}, {}, "second-server.log", suite / "VELMO");
    EXPECT_EQ(secondServer.value_or(-1), 0) << secondServerSaid;
    EXPECT_NE(secondServerSaid.find("another server of this folder runs already (pid " +
                                    std::to_string(server.front()) + ")"),
              std::string::npos)
        << secondServerSaid;
    EXPECT_TRUE(supervision->running()) << logs();
    EXPECT_EQ(servers(), server) << logs();
    EXPECT_EQ(clients(), client) << logs();
    EXPECT_EQ(countOf(readText(suite / "OXA/run.log"), "watching the recording drives"), 1u)
        << logs();

    // A client that dies is started again, and both are said where the client's log is.
    ASSERT_EQ(::kill(client.front(), SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> now = clients();
            return now.size() == 1 && now.front() != client.front();
        },
        kLimit))
        << logs();
    EXPECT_TRUE(supervision->running()) << logs();
    EXPECT_TRUE(eventually(
        [&] {
            return readText(suite / "OXA/run.log").find("the suite's client was started again") !=
                   std::string::npos;
        },
        kLimit))
        << logs();
    const std::string killed =
        "(OXA run, pid " + std::to_string(client.front()) + ") was killed by signal 9";
    EXPECT_NE(readText(suite / "OXA/run.log").find(killed), std::string::npos) << logs();

    ASSERT_EQ(::kill(-supervision->pid(), SIGINT), 0);
    // Ctrl-C again as the client is told to ask for the last stamps (the server has ended): the
    // supervision, and with it the suite's lock, ends only once the client has.
    ASSERT_TRUE(eventually(
        [&] {
            return readText(dir.path() / "run.log").find("the client asks for the last stamps") !=
                   std::string::npos;
        },
        kLimit))
        << logs();
    ::kill(-supervision->pid(), SIGINT);
    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = supervision->ended()).has_value(); }, kLimit))
        << logs();
    EXPECT_TRUE(clients().empty()) << logs();
    EXPECT_EQ(*status, 0) << logs();
    EXPECT_TRUE(servers().empty());
    const auto flagFile = suite / "VELMO" / kFlagFileName;
    EXPECT_EQ(platform::iniReadString(*Utf8ToWide(flagFile.string()), kFlagFileSection,
                                      kFlagFileKey, L""),
              L"2");
    // The stamp service drains its queue before it ends with the client.
    const auto unstamped = [&] {
        std::set<fs::path> left;
        for (const auto& file : recordings(tree())) {
            if (!testsupport::stamped(file)) left.insert(file);
        }
        return left;
    };
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& file : unstamped()) {
                if (grewPast(file, kRecordingHeaderBytes)) return false;
            }
            return true;
        },
        kLimit))
        << logs();
    EXPECT_EQ(notAskedAtStop(readText(suite / "OXA/run.log")), static_cast<int>(unstamped().size()))
        << logs();
}

// Where nobody can see the display that DISPLAY names (an SSH session whose X forwarding is gone),
// the server records all the same under Qt's offscreen platform and says why; the player says
// it cannot reach the display and ends with code 2, instead of Qt's abort.
TEST_F(HeadlessSuite, a_display_that_cannot_be_reached_runs_the_server_offscreen) {
    const std::string display = unusedDisplay();
    ASSERT_FALSE(display.empty());
    const std::vector<std::string> otherDisplays = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    kwnet::test::TestCam::Options options;
    options.channels = 1;
    kwnet::test::TestCam cam(options);
    ASSERT_TRUE(cam.ready());
    startAsRunShDoes({"DISPLAY=" + display}, otherDisplays);
    ASSERT_TRUE(eventually([&] { return serverListens(); }, kLimit)) << logs();
    addCamera(cam, 1);
    ASSERT_TRUE(eventually([&] { return recordsBeyond({}); }, kLimit)) << logs();
    const std::string said = readText(dir.path() / "run.log");
    const std::string why = "the display " + display + " cannot be reached";
    EXPECT_NE(said.find("Tessly: " + why), std::string::npos) << said;
    EXPECT_NE(said.find("offscreen"), std::string::npos) << said;

    oxatest::Program player(suite / "Lumbrel/Lumbrel", {}, suite / "Lumbrel",
                            dir.path() / "player.log", {"DISPLAY=" + display}, otherDisplays);
    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = player.ended()).has_value(); }, kLimit));
    EXPECT_EQ(*status, 2);
    const std::string playerSaid = readText(dir.path() / "player.log");
    EXPECT_NE(playerSaid.find("Lumbrel: " + why), std::string::npos) << playerSaid;
}

// The listening sockets of a port, as /proc/net/tcp and tcp6 list them: "address:port" in hex.
std::vector<std::string> listenersOn(int port) {
    std::vector<std::string> found;
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex)
                found.push_back(local);
        }
    }
    return found;
}

TEST(VncMode, listens_on_loopback_only_asks_a_password_and_keeps_it_private) {
    testsupport::TempDir dir;
    const fs::path state = dir.path() / "vnc";
    const std::string vnc = SCRIPTS_DIR "/vnc.sh";
    const auto started = oxatest::runProgram(vnc, dir.path(), {"start", state.string()});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    struct Stop {
        std::string vnc, state;
        ~Stop() { oxatest::runProgram(vnc, "/", {"stop", state}); }
    } stop{vnc, state.string()};
    const auto at = started.output.find("PORT=");
    ASSERT_NE(at, std::string::npos) << started.output;
    const int port = std::stoi(started.output.substr(at + 5));

    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), "%04X", port);
    EXPECT_EQ(listenersOn(port), std::vector<std::string>{std::string("0100007F:") + portHex});

    // The RFB hand-shake: the server's version, ours, then the security types it offers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
    char version[12];
    ASSERT_EQ(::recv(fd, version, sizeof(version), MSG_WAITALL), 12);
    EXPECT_EQ(std::string(version, 7), "RFB 003");
    ASSERT_EQ(::send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL), 12);
    unsigned char count = 0;
    ASSERT_EQ(::recv(fd, &count, 1, MSG_WAITALL), 1);
    ASSERT_GT(count, 0) << "the server refused the connection";
    std::vector<unsigned char> types(count);
    ASSERT_EQ(::recv(fd, types.data(), count, MSG_WAITALL), count);
    ::close(fd);
    EXPECT_NE(std::find(types.begin(), types.end(), kSecurityVncAuth), types.end());
    EXPECT_EQ(std::find(types.begin(), types.end(), kSecurityNone), types.end());

    struct stat st {};
    ASSERT_EQ(::stat((state / "password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string password = readText(state / "password");
    ASSERT_GE(password.size(), 8u);
    // No process shows it on its command line.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = readText(entry.path() / "cmdline");
        EXPECT_EQ(cmdline.find(password.substr(0, 8)), std::string::npos) << entry.path();
    }
}

}  // namespace

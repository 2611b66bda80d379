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
#include "tools/testsupport/stamped.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;

constexpr auto kLimit = 240s;
constexpr auto kRecordingHeaderBytes = static_cast<std::size_t>(kStampedFrom);
// RFB security types.
constexpr int kSecurityNone = 1;
constexpr int kSecurityVncAuth = 2;

// What the supervision runs without, as on a machine without a display: a display, a chosen
// platform (and, as every program of the tests, an inherited suite folder).
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

std::set<fs::path> recordings(const fs::path& tree) {
    std::set<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".avi") files.insert(it->path());
    }
    return files;
}

bool grewPast(const fs::path& file, std::uintmax_t bytes) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return !ec && size > bytes;
}

std::string readText(const fs::path& file) {
    return platform::readFile(file.string()).value_or("");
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

    void startAsRunShDoes(std::vector<std::string> env) {
        supervision = std::make_unique<oxatest::Program>(
            SCRIPTS_DIR "/supervise.sh", std::vector<std::string>{"plain", suite.string()},
            fs::path(), dir.path() / "run.log", env, kNoDisplay);
        ASSERT_GT(supervision->pid(), 0);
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

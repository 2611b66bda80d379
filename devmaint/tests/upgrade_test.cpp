/*
 * Drives RQUpdateBios against a scripted FakeDevice on loopback. Each test checks the bytes the
 * device receives on each connection and the progress callbacks recorded by UpgradeWatch. A test
 * writes a tar package into a TempDir, starts the upgrade and then waits for the final callback
 * (sent -1) before it looks at connections, because members are sent on the library's own thread.
 * The library makes one connection for the version check on the caller's thread and then one per
 * present member in package order, so a good run sees members plus one connections. The
 * parameterised suites vary the device's answer at each step and the arguments refused before any
 * connection.
 */
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devmaint/morvex.h"
#include "devmaint/tests/fake_device.h"
#include "devmaint/tests/package_builder.h"
#include "devmaint/tests/protocol_bytes.h"
#include "devmaint/tests/upgrade_watch.h"

namespace fakedev {
namespace {

// Passed as the user value to RQUpdateBios and echoed in every callback; waitForEnd picks records
// by it.
constexpr std::int32_t kUser = 4711;
// Largest step one progress callback may cover; expectProgress derives the expected number of
// callbacks from it.
constexpr std::size_t kChunk = 1500;
// No device listens on the maintenance port of this address.
constexpr char kNoDeviceIp[] = "127.0.2.1";

class MorvexUpgradeTest : public ::testing::Test {
protected:
    // UpgradeWatch is one process-wide instance, so a final record of kUser left by an earlier
    // test would otherwise end waitForEnd at once.
    void SetUp() override { UpgradeWatch::instance().clear(); }

    // The members go into the archive in this order, and ParseUpdateFile refuses the package
    // unless the first is "Install.xml".
    std::string writePackage(const std::vector<Member>& members) {
        return dir_.write("update.tar", makeTar(members));
    }
    // Returns every record for the user once one with sent -1 exists, or whatever has come when
    // kEventually passes.
    static std::vector<CallbackRecord> waitForEnd(std::int32_t user = kUser) {
        return UpgradeWatch::instance().waitForEnd(user);
    }

    TempDir dir_;
};

// Matches the library's total, which adds the size of every present member.
std::int32_t totalOf(const std::vector<Member>& members) {
    std::size_t total = 0;
    for (const auto& m : members) total += m.data.size();
    return static_cast<std::int32_t>(total);
}

// Progress must rise in chunks of at most 1500 bytes to the total, one callback per chunk, and end
// with exactly one final callback carrying -1.
void expectProgress(const std::vector<CallbackRecord>& records, const std::vector<Member>& members,
                    std::int32_t error) {
    // An empty list means no final callback came within the wait.
    ASSERT_FALSE(records.empty());
    const std::int32_t total = totalOf(members);
    std::size_t chunks = 0;
    // Ceiling division per member: 4000 bytes gives (4000 + 1499) / 1500 = 3 chunks, 1500 gives 1,
    // and an empty member gives 0, so it adds no callback.
    for (const auto& m : members) chunks += (m.data.size() + kChunk - 1) / kChunk;
    // One callback per chunk plus the single final one.
    ASSERT_EQ(records.size(), chunks + 1);
    std::int32_t before = 0;
    // Every record but the last is progress, so sent must rise strictly and by at most one chunk
    // each time.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_EQ(records[i].total, total);
        EXPECT_EQ(records[i].error, 0);
        EXPECT_GT(records[i].sent, before);
        EXPECT_LE(records[i].sent - before, static_cast<std::int32_t>(kChunk));
        before = records[i].sent;
    }
    // After the last progress record the count must equal the total, which proves every byte was
    // sent.
    EXPECT_EQ(before, total);
    const auto& last = records.back();
    EXPECT_EQ(last.total, total);
    EXPECT_EQ(last.sent, -1);
    EXPECT_EQ(last.error, error);
    EXPECT_EQ(last.user, kUser);
}

// Members of 700, 4000, 3001 and 1500 bytes give 1 + 3 + 3 + 1 = 8 progress records and a final
// one.
TEST_F(MorvexUpgradeTest, sends_install_info_then_each_image_on_its_own_connection) {
    const std::vector<Member> members{{"Install.xml", patternBytes(700, 1)},
                                      {"u-boot.bin.img", patternBytes(4000, 2)},
                                      {"/dev/mtd/2", patternBytes(3001, 3)},
                                      {"vendor-extra.img", patternBytes(1500, 4)}};
    FakeDevice device(acceptingDevice(members));

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), writePackage(members).c_str(),
                           &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    expectProgress(waitForEnd(), members, RQ_SUCCESS);
    // Five connections: the version check, then one per member.
    const auto connections = device.waitForConnections(5);
    ASSERT_EQ(connections.size(), 5u);
    // Connection 0 is the version check made on the caller's thread before the upgrade thread
    // starts.
    EXPECT_EQ(connections[0].received, versionExchange());
    EXPECT_EQ(connections[1].received, installInfoExchange(members[0].data));
    EXPECT_EQ(connections[2].received, imageExchange(members[1].data));
    EXPECT_EQ(connections[3].received, imageExchange(members[2].data));
    // A name outside the list is still an image.
    EXPECT_EQ(connections[4].received, imageExchange(members[3].data));
}

TEST_F(MorvexUpgradeTest, install_only_package_upgrades_over_one_connection_after_the_check) {
    const std::vector<Member> members{{"Install.xml", patternBytes(100, 5)}};
    FakeDevice device(acceptingDevice(members));

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), writePackage(members).c_str(),
                           &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    expectProgress(waitForEnd(), members, RQ_SUCCESS);
    const auto connections = device.waitForConnections(2);
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].received, installInfoExchange(members[0].data));
    // Exactly two accepts: no connection beyond the check and the single member.
    EXPECT_EQ(device.accepted(), 2u);
}

// Eleven is kMaxUpdateItems, the most ParseUpdateFile accepts.
TEST_F(MorvexUpgradeTest, eleven_members_are_all_sent) {
    std::vector<Member> members{{"Install.xml", patternBytes(10, 0)}};
    for (int i = 1; i < 11; ++i) {
        members.push_back({"part" + std::to_string(i) + ".img", patternBytes(10 + i, i)});
    }
    FakeDevice device(acceptingDevice(members));

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), writePackage(members).c_str(),
                           &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    expectProgress(waitForEnd(), members, RQ_SUCCESS);
    // Eleven members plus the version check.
    EXPECT_EQ(device.waitForConnections(12).size(), 12u);
}

// SendFileData does not loop for a zero size, yet the library still waits for the device's reply
// to the member.
TEST_F(MorvexUpgradeTest, an_empty_member_sends_no_data_and_no_progress) {
    const std::vector<Member> members{{"Install.xml", {}}, {"u-boot.bin.img", patternBytes(20, 1)}};
    FakeDevice device(acceptingDevice(members));

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), writePackage(members).c_str(),
                           &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    expectProgress(waitForEnd(), members, RQ_SUCCESS);
    const auto connections = device.waitForConnections(3);
    // Check, install info and image, so the empty member still gets a connection.
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[1].received, installInfoExchange({}));
}

// How the device answers each step, and what the host then learns.
struct DeviceCase {
    const char* name;
    std::vector<Script> scripts;
    // Errors of the version check come back from RQUpdateBios itself, because that check runs on
    // the caller's thread; later errors reach only the final callback.
    std::int32_t returned;    // by RQUpdateBios
    std::int32_t finalError;  // in the final callback, when the upgrade started
    std::size_t connections;  // the device sees no more than these
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kInstallSize = 600;
// Larger than one chunk, so the image data goes out as two chunks of 1500 and 500.
constexpr std::size_t kImageSize = 2000;

std::vector<Member> twoMembers() {
    return {{"Install.xml", patternBytes(kInstallSize, 7)},
            {"u-boot.bin.img", patternBytes(kImageSize, 8)}};
}

// Each case lists one script per connection in order. Steps before the failing one reuse the
// accepting scripts below.
std::vector<DeviceCase> deviceCases() {
    const Script version = versionAccepted();
    const Script install = installAccepted(kInstallSize);
    const Script image = imageAccepted(kImageSize);
    return {
        {"version_refused_gives_7",
         {{readBytes(kVersionExchangeSize), reply(kVersionReply, kRefused)}},
         RQ_PROTOCOL_VERSION_NOT_MATCH,
         0,
         1},
        {"version_reply_of_another_code_is_acceptance",
         {{readBytes(kVersionExchangeSize), reply(0x11, kRefused)}, install, image},
         RQ_SUCCESS,
         RQ_SUCCESS,
         3},
        {"version_hang_up_gives_8",
         {{readBytes(kVersionExchangeSize), hangUp()}},
         RQ_NO_REPLY,
         0,
         1},
        {"install_refused_gives_12",
         {version,
          {readBytes(kInstallInfoPrefixSize + kInstallSize), reply(kInstallReply, kRefused)}},
         RQ_SUCCESS,
         RQ_APP_VERSION_NOT_MATCH,
         2},
        {"install_refused_by_any_outcome_code_gives_12",
         {version, {readBytes(kInstallInfoPrefixSize + kInstallSize), reply(0xBA, kRefused)}},
         RQ_SUCCESS,
         RQ_APP_VERSION_NOT_MATCH,
         2},
        {"install_hang_up_after_data_gives_11",
         {version, {readBytes(kInstallInfoPrefixSize + kInstallSize), hangUp()}},
         RQ_SUCCESS,
         RQ_NO_DATA_RETURN,
         2},
        {"image_start_refused_gives_10",
         {version, install, {readBytes(kBlockSize), reply(kImageStartReply, kRefused)}},
         RQ_SUCCESS,
         RQ_UPDATE_FAILED,
         3},
        {"image_start_hang_up_gives_8",
         {version, install, {readBytes(kBlockSize), hangUp()}},
         RQ_SUCCESS,
         RQ_NO_REPLY,
         3},
        {"image_data_refused_gives_10",
         {version,
          install,
          {readBytes(kBlockSize), reply(kImageStartReply, kAccepted), readBytes(kImageSize),
           reply(kImageDataReply, kRefused)}},
         RQ_SUCCESS,
         RQ_UPDATE_FAILED,
         3},
        {"image_data_hang_up_gives_11",
         {version,
          install,
          {readBytes(kBlockSize), reply(kImageStartReply, kAccepted), readBytes(kImageSize),
           hangUp()}},
         RQ_SUCCESS,
         RQ_NO_DATA_RETURN,
         3},
    };
}

// Shares the fixture's package writing and watch clearing with the parameterised suite.
class MorvexDeviceAnswerTest : public MorvexUpgradeTest,
                               public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(MorvexDeviceAnswerTest, ends_with_the_code_of_the_step) {
    const DeviceCase& c = GetParam();
    FakeDevice device(c.scripts);
    const std::string package = writePackage(twoMembers());

    const std::int32_t returned =
        RQUpdateBios(device.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kUser);

    ASSERT_EQ(returned, c.returned);
    // A successful return means the upgrade thread ran, so exactly one final callback must carry
    // the step's error.
    if (returned == RQ_SUCCESS) {
        const auto records = waitForEnd();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().sent, -1);
        EXPECT_EQ(records.back().error, c.finalError);
        EXPECT_EQ(UpgradeWatch::instance().finalCount(kUser), 1);
    } else {
        // On an error return no thread was started; the zero wait checks that no callback was
        // recorded at all.
        EXPECT_TRUE(
            UpgradeWatch::instance().waitForEnd(kUser, std::chrono::milliseconds(0)).empty());
    }
    // Nothing is retried after a failure.
    EXPECT_EQ(device.waitForConnections(c.connections).size(), c.connections);
    // The accept count equals the case's limit, so no extra connection was opened after the
    // failing step.
    EXPECT_EQ(device.accepted(), c.connections);
}

// Names each instance after its case, such as
// Steps/MorvexDeviceAnswerTest.version_refused_gives_7.
INSTANTIATE_TEST_SUITE_P(Steps, MorvexDeviceAnswerTest, ::testing::ValuesIn(deviceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MorvexUpgradeTest, device_hanging_up_mid_data_gives_11_and_leaves_the_host_running) {
    // Larger than loopback buffers take, so the library is still sending when the device goes.
    constexpr std::size_t kLargeImage = 16 * 1024 * 1024;
    // With the default action a write to the closed socket that raised SIGPIPE would end the test
    // process, so passing shows the host survives.
    std::signal(SIGPIPE, SIG_DFL);
    const std::vector<Member> members{{"Install.xml", patternBytes(100, 1)},
                                      {"u-boot.bin.img", patternBytes(kLargeImage, 2)}};
    // The device takes the image start and 3000 bytes of data, then closes while most of the 16
    // MiB is still unsent.
    FakeDevice device(
        {versionAccepted(),
         installAccepted(100),
         {readBytes(kBlockSize), reply(kImageStartReply, kAccepted), readBytes(3000), hangUp()}});

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), writePackage(members).c_str(),
                           &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    const auto records = waitForEnd();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back().sent, -1);
    EXPECT_EQ(records.back().error, RQ_NO_DATA_RETURN);
    // The last progress record is below the total, so the hang-up cut the sending short.
    EXPECT_LT(records[records.size() - 2].sent, totalOf(members));
}

// The 700-byte member's data runs from offset 512 to 1212. Cutting the file to 600 bytes during
// the version check makes readMemberData fall short before any member connection is made.
TEST_F(MorvexUpgradeTest, package_that_can_no_longer_be_read_ends_with_10_and_sends_nothing) {
    const std::vector<Member> members{{"Install.xml", patternBytes(700, 1)}};
    const std::string package = writePackage(members);
    FakeDevice device(
        {{readBytes(kVersionExchangeSize), run([&] { std::filesystem::resize_file(package, 600); }),
          reply(kVersionReply, kAccepted)}});

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    const auto records = waitForEnd();
    // Only the final callback: nothing was sent, so no progress was reported.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sent, -1);
    EXPECT_EQ(records[0].error, RQ_UPDATE_FAILED);
    EXPECT_EQ(device.waitForConnections(1).size(), 1u);
    // Only the version check reached the device.
    EXPECT_EQ(device.accepted(), 1u);
}

// openPackage opens without blocking and refuses anything but a regular file, so the FIFO ends the
// upgrade instead of stalling it.
TEST_F(MorvexUpgradeTest, package_swapped_for_a_fifo_after_the_check_ends_with_10) {
    const std::vector<Member> members{{"Install.xml", patternBytes(700, 1)}};
    const std::string package = writePackage(members);
    // The swap comes before the version reply, so before the upgrade thread opens the package.
    FakeDevice device({{readBytes(kVersionExchangeSize), run([&] {
                            std::filesystem::remove(package);
                            ::mkfifo(package.c_str(), 0600);
                        }),
                        reply(kVersionReply, kAccepted)}});

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    const auto records = waitForEnd();
    if (records.empty()) {
        // Lets a thread stuck in its open go, so the test fails instead of hanging at the end.
        const int writer = ::open(package.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Gives the released thread time to deliver its final callback before the asserts below
        // fail.
        waitForEnd();
        if (writer >= 0) ::close(writer);
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sent, -1);
    EXPECT_EQ(records[0].error, RQ_UPDATE_FAILED);
    // The FIFO is still there, so the library did not replace or remove it.
    EXPECT_TRUE(std::filesystem::is_fifo(package));
    EXPECT_EQ(device.accepted(), 1u) << "no member was offered to the device";
}

TEST_F(MorvexUpgradeTest, second_upgrade_while_one_runs_is_refused_with_9) {
    const std::vector<Member> members = twoMembers();
    const std::string package = writePackage(members);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::vector<Script> scripts = acceptingDevice(members);
    // Inserted after the first step of the install-info connection, this holds the first upgrade
    // open while the second call is made. The bounded wait keeps a failing test from hanging.
    scripts[1].insert(scripts[1].begin() + 1, run([opened] { opened.wait_for(kEventually); }));
    FakeDevice running(scripts);
    FakeDevice other(acceptingDevice(members));
    constexpr std::int32_t kOtherUser = 2;

    ASSERT_EQ(RQUpdateBios(running.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);
    // The running flag is claimed by compare-exchange before the package is parsed or any
    // connection is made, so the refusal leaves the other device untouched.
    EXPECT_EQ(
        RQUpdateBios(other.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kOtherUser),
        RQ_CREATE_THREAD_FAILED);
    // Released only after the refusal is seen, so the first upgrade was surely still running.
    gate.set_value();

    expectProgress(waitForEnd(), members, RQ_SUCCESS);
    EXPECT_EQ(running.waitForConnections(3).size(), 3u);
    // The refused call never connected to the other device.
    EXPECT_EQ(other.accepted(), 0u);
    // Once the first has ended, the next may start.
    ASSERT_EQ(
        RQUpdateBios(other.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kOtherUser),
        RQ_SUCCESS);
    EXPECT_EQ(waitForEnd(kOtherUser).back().error, RQ_SUCCESS);
}

// The host may start the next upgrade from the final callback of the one before.
std::string g_nextIp;
std::string g_nextPackage;
// Stays -1 unless the final callback of kUser ran.
std::int32_t g_nextReturned = -1;

// Records the callback first, then starts a second upgrade on the library's upgrade thread. This
// works because UpdateThreadProc releases the running flag before the final callback, and
// startThread keeps the calling thread aside instead of joining itself.
void startNextOnEnd(std::int32_t total, std::int32_t sent, std::int32_t error, std::int32_t user) {
    UpgradeWatch::callback(total, sent, error, user);
    if (sent == -1 && user == kUser) {
        g_nextReturned = RQUpdateBios(g_nextIp.c_str(), g_nextPackage.c_str(),
                                      &UpgradeWatch::callback, kUser + 1);
    }
}

TEST_F(MorvexUpgradeTest, next_upgrade_can_start_from_the_final_callback) {
    const std::vector<Member> members{{"Install.xml", patternBytes(50, 1)}};
    FakeDevice first(acceptingDevice(members));
    FakeDevice second(acceptingDevice(members));
    g_nextIp = second.ip();
    g_nextPackage = writePackage(members);

    // The same package serves both upgrades, since the first thread has stopped reading it before
    // its final callback.
    ASSERT_EQ(RQUpdateBios(first.ip().c_str(), g_nextPackage.c_str(), &startNextOnEnd, kUser),
              RQ_SUCCESS);

    EXPECT_EQ(waitForEnd(kUser).back().error, RQ_SUCCESS);
    EXPECT_EQ(waitForEnd(kUser + 1).back().error, RQ_SUCCESS);
    EXPECT_EQ(g_nextReturned, RQ_SUCCESS);
    EXPECT_EQ(second.waitForConnections(2).size(), 2u);
}

// With a null callback the library skips every progress and final call, so only the device's
// connections show that the upgrade ran.
TEST_F(MorvexUpgradeTest, upgrade_without_callback_runs_to_the_end) {
    const std::vector<Member> members{{"Install.xml", patternBytes(50, 1)}};
    FakeDevice device(acceptingDevice(members));

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), writePackage(members).c_str(), nullptr, 0),
              RQ_SUCCESS);

    EXPECT_EQ(device.waitForConnections(2).size(), 2u);
}

// The connect fails in the version check on the caller's thread, so the code comes back directly
// and the running flag is released.
TEST_F(MorvexUpgradeTest, no_device_at_the_address_gives_2) {
    EXPECT_EQ(RQUpdateBios(kNoDeviceIp, writePackage(twoMembers()).c_str(), &UpgradeWatch::callback,
                           kUser),
              RQ_CONNECT_FAILED);
}

struct BadArguments {
    const char* name;
    const char* ip;    // nullptr stays null; "device" is the fake's address
    std::string path;  // "package" is a good package
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class MorvexBadArgumentsTest : public MorvexUpgradeTest,
                               public ::testing::WithParamInterface<BadArguments> {};

TEST_P(MorvexBadArgumentsTest, are_refused_before_anything_is_read_or_sent) {
    const BadArguments& c = GetParam();
    FakeDevice device;
    const std::string package = writePackage(twoMembers());
    // Maps the "device" sentinel to the fake's address and keeps any other text, an empty one
    // included, as it is.
    const std::string ip = c.ip && std::string(c.ip) == "device" ? device.ip() : (c.ip ? c.ip : "");
    const std::string path = c.path == "package" ? package : c.path;

    // A path of "null" is passed as a null pointer.
    EXPECT_EQ(RQUpdateBios(c.ip ? ip.c_str() : nullptr, c.path == "null" ? nullptr : path.c_str(),
                           &UpgradeWatch::callback, kUser),
              RQ_PARAM_INVALID);
    // Only addresses other than the fake's own valid one are also given to RQRebootDevice, which
    // must return -1 for them.
    if (!c.ip || std::string(c.ip) != "device") {
        EXPECT_EQ(RQRebootDevice(c.ip ? ip.c_str() : nullptr), -1);
    }
    // A fake that was never connected to shows the refusal came before any network use.
    EXPECT_EQ(device.accepted(), 0u);
}

// The last case's path is "/tmp/" plus 256 characters, 261 in all, which reaches
// kPackagePathCapacity and is refused.
INSTANTIATE_TEST_SUITE_P(
    Arguments, MorvexBadArgumentsTest,
    ::testing::Values(
        BadArguments{"null_ip", nullptr, "package"}, BadArguments{"null_path", "device", "null"},
        BadArguments{"empty_ip", "", "package"}, BadArguments{"three_parts", "127.0.0", "package"},
        BadArguments{"part_over_255", "127.0.0.256", "package"},
        BadArguments{"host_name", "localhost", "package"},
        BadArguments{"trailing_text", "127.0.0.1 ", "package"},
        BadArguments{"ip_over_31_characters", "127.000000000000000000000000.0.1", "package"},
        BadArguments{"path_over_260_characters", "device", "/tmp/" + std::string(256, 'p')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fakedev

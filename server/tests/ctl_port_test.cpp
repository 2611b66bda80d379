/*
 * Tests the control port in three layers. The first layer is the 128-byte command record, parsed
 * by ParseControlCommand and checked by StartsControlCommand. The second is ControlFramer, which
 * cuts received bytes into frames and judges them only at a rest. The third is ControlPort, which
 * listens, accepts, reads and closes real loopback sockets. Frames come from frameOf, and the
 * framer tests replay reads through ranAfter. The port fixture listens on a random 127.x.y.z
 * address, writes the chosen port into a language ini inside a temporary suite, and the tests
 * search that suite's log for diagnostic lines while driving accept and read by hand.
 */
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/ini/ini_file.h"
#include "server/core/control_port.h"
#include "tools/testsupport/ctl_loopback.h"
#include "tools/testsupport/temp_suite.h"

namespace {

using namespace std::chrono_literals;
using testsupport::connectTo;
using testsupport::frameOf;
using testsupport::kEventually;
using testsupport::sendBytes;

// --- the record ---

TEST(ControlCommand, encodes_fields_at_their_offsets_little_endian) {
    // The record's layout as the parser expects it: command code in byte 0, device id at 4, IP at
    // 36, user name at 60 and password at 92, each text NUL-terminated.
    const ControlFrame f = frameOf(CMD_SET_USER_PASSWORD, 0x01020304, "10.1.2.3", "admin", "pw");
    // CMD_SET_USER_PASSWORD is encoded as the value 4.
    EXPECT_EQ(f[0], 4);
    // 0x01020304 lands as 04 03 02 01 in bytes 4 to 7, so the id is little-endian.
    EXPECT_EQ(f[4], 0x04);
    EXPECT_EQ(f[5], 0x03);
    EXPECT_EQ(f[6], 0x02);
    EXPECT_EQ(f[7], 0x01);
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[36]), "10.1.2.3");
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[60]), "admin");
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[92]), "pw");
}

// Each command yields a request carrying only the fields that command needs.
TEST(ControlCommand, parses_each_command_with_the_fields_it_uses) {
    auto add = ParseControlCommand(frameOf(CMD_ADD_DEVICE, 7, "127.0.0.5"));
    ASSERT_TRUE(add.request);
    EXPECT_EQ(add.request->code, CMD_ADD_DEVICE);
    EXPECT_EQ(add.request->devId, 7);
    EXPECT_EQ(add.request->ip, "127.0.0.5");

    // A negative device id is kept as a signed value.
    auto del = ParseControlCommand(frameOf(CMD_DELETE_DEVICE, -3));
    ASSERT_TRUE(del.request);
    EXPECT_EQ(del.request->devId, -3);

    auto stop = ParseControlCommand(frameOf(CMD_STOP_DISK_CHECK, 0));
    ASSERT_TRUE(stop.request);
    EXPECT_EQ(stop.request->code, CMD_STOP_DISK_CHECK);

    // The password bytes are UTF-8, and the parser turns them into a wide string.
    auto cred = ParseControlCommand(frameOf(CMD_SET_USER_PASSWORD, 9, "", "", "s\xC3\xA9same"));
    ASSERT_TRUE(cred.request);
    EXPECT_FALSE(cred.request->userName);  // first byte 0: none
    // The two-byte sequence C3 A9 becomes the single wide character U+00E9.
    EXPECT_EQ(cred.request->password, L"s\u00e9same");
}

// Codes other than 1 to 4 are ignored silently: no request and no error text, so nothing gets
// logged as a fault for them.
TEST(ControlCommand, ignores_command_values_outside_one_to_four) {
    // The values -1, 127 and -128 check that the code byte is read as a signed int8.
    for (int code : {0, 5, -1, 127, -128}) {
        const auto r = ParseControlCommand(frameOf(static_cast<std::int8_t>(code), 1, "1.2.3.4"));
        EXPECT_FALSE(r.request) << code;
        EXPECT_TRUE(r.error.empty()) << code;
    }
}

// Each case corrupts one text field of an otherwise valid frame, and the parser must refuse it
// with an error message.
TEST(ControlCommand, refuses_bad_text_fields) {
    struct Case {
        const char* name;
        std::int8_t code;
        std::size_t offset;
        // Written over the start of the field, so a case with the field's full size leaves no NUL
        // in it at all.
        std::vector<std::uint8_t> bytes;  // written at offset over a valid frame
    };
    const std::vector<Case> cases = {
        {"ip without NUL", CMD_ADD_DEVICE, kCmdIpAddrOffset,
         std::vector<std::uint8_t>(kCmdIpAddrBytes, 'A')},
        {"ip not dotted", CMD_ADD_DEVICE, kCmdIpAddrOffset, {'c', 'a', 'm', 0}},
        {"ip with a fifth part",
         CMD_ADD_DEVICE,
         kCmdIpAddrOffset,
         {'1', '.', '2', '.', '3', '.', '4', '.', '5', 0}},
        {"empty ip", CMD_ADD_DEVICE, kCmdIpAddrOffset, {0}},
        {"user without NUL", CMD_SET_USER_PASSWORD, kCmdUserNameOffset,
         std::vector<std::uint8_t>(kCmdUserNameBytes, 'A')},
        {"password without NUL", CMD_SET_USER_PASSWORD, kCmdPasswordOffset,
         std::vector<std::uint8_t>(kCmdPasswordBytes, 'A')},
        {"user not UTF-8", CMD_SET_USER_PASSWORD, kCmdUserNameOffset, {'a', 0xC3, 0x28, 0}},
        {"password overlong UTF-8", CMD_SET_USER_PASSWORD, kCmdPasswordOffset, {0xC0, 0xAF, 0}},
    };
    // The frame starts valid, so any refusal can only come from the overwritten bytes.
    for (const Case& c : cases) {
        ControlFrame f = frameOf(c.code, 1, "1.2.3.4", "user", "pass");
        std::memcpy(f.data() + c.offset, c.bytes.data(), c.bytes.size());
        const auto r = ParseControlCommand(f);
        EXPECT_FALSE(r.request) << c.name;
        EXPECT_FALSE(r.error.empty()) << c.name;
    }
}

// A delete needs only the code and the device id, so the parser must not validate the padding or
// the text fields.
TEST(ControlCommand, reads_no_byte_outside_the_fields_a_command_uses) {
    // Command 2 needs no text: garbage in every text field does not matter.
    ControlFrame f = frameOf(CMD_DELETE_DEVICE, 12);
    // Fills everything from the IP field to the end of the frame with 0xFF, which is not valid
    // UTF-8 and has no NUL.
    std::memset(f.data() + kCmdIpAddrOffset, 0xFF, kControlCommandSize - kCmdIpAddrOffset);
    // Bytes 1 to 3 are padding between the code byte and the device id.
    std::memset(f.data() + 1, 0xEE, 3);
    const auto r = ParseControlCommand(f);
    ASSERT_TRUE(r.request);
    EXPECT_EQ(r.request->devId, 12);
}

// StartsControlCommand answers for a prefix: true while the bytes so far could still become a
// valid command, false as soon as they cannot.
TEST(ControlCommand, tells_whether_bytes_can_start_a_command) {
    const ControlFrame add = frameOf(CMD_ADD_DEVICE, 1, "10.0.0.1");
    const ControlFrame cred = frameOf(CMD_SET_USER_PASSWORD, 1, "", "admin", "pw");
    // Fills the whole IP field with 'A', so the field never ends.
    ControlFrame addNoNul = add;
    std::memset(addNoNul.data() + kCmdIpAddrOffset, 'A', kCmdIpAddrBytes);
    ControlFrame credNoNul = cred;
    std::memset(credNoNul.data() + kCmdPasswordOffset, 'A', kCmdPasswordBytes);
    // A delete reads no text, so garbage in its text fields must not make the prefix fail.
    ControlFrame delGarbage = frameOf(CMD_DELETE_DEVICE, 1);
    std::memset(delGarbage.data() + kCmdIpAddrOffset, 0xFF, kControlCommandSize - kCmdIpAddrOffset);
    const std::string probe = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool starts;
    };
    // Takes the first n bytes of a frame as a prefix.
    auto prefix = [](const ControlFrame& f, std::size_t n) {
        return std::vector<std::uint8_t>(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, true},
        {"a command byte alone", {CMD_STOP_DISK_CHECK}, true},
        {"a whole add", prefix(add, kControlCommandSize), true},
        {"half an add", prefix(add, 64), true},
        {"an add whose IP has not fully come", prefix(addNoNul, 50), true},
        {"an add whose IP has no NUL", prefix(addNoNul, 64), false},
        {"credentials whose password has no NUL", prefix(credNoNul, kControlCommandSize), false},
        {"a delete with garbage in unused fields", prefix(delGarbage, kControlCommandSize), true},
        {"an HTTP probe", std::vector<std::uint8_t>(probe.begin(), probe.end()), false},
        {"command 0", {0, 0, 0, 0}, false},
        {"command 5", {5}, false},
        {"command -1", {0xFF}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(StartsControlCommand(c.bytes), c.starts) << c.name;
}

// --- the framer: each read ends where a write ended ---

using Bytes = std::vector<std::uint8_t>;

// Copies bytes [from, to) of a frame, so a test can split one write into several reads.
Bytes part(const ControlFrame& f, std::size_t from, std::size_t to) {
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(from),
                 f.begin() + static_cast<std::ptrdiff_t>(to));
}

// Concatenates pieces into one read, as if they had arrived in a single write.
Bytes joined(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The device ids of the commands that ran, -1 for a refused frame; each read at rest.
std::vector<std::int32_t> ranAfter(const std::vector<Bytes>& reads) {
    // A fresh framer for each list of reads, so cases share no leftover bytes.
    ControlFramer framer;
    std::vector<std::int32_t> ran;
    for (const Bytes& read : reads) {
        // Every read is marked as at rest, so the framer must decide on all of it now: run whole
        // frames or drop the bytes.
        for (const ControlFrame& f : framer.Feed(read, /*atRest=*/true).frames) {
            const auto parsed = ParseControlCommand(f);
            // A frame the framer hands out but the parser refuses is recorded as -1, so that case
            // stays visible in the expected list.
            ran.push_back(parsed.request ? parsed.request->devId : -1);
        }
        // At a rest nothing may stay buffered; otherwise a later read could complete an old
        // fragment into a command.
        if (framer.Pending() != 0) ADD_FAILURE() << "bytes held past a rest";
    }
    return ran;
}

// Whole frames run only when the bytes at one rest divide into whole frames. Any read with a
// remainder is dropped entirely, including a valid frame inside it. For example, a 140-byte read
// of 12 stray bytes plus a command runs nothing.
TEST(ControlFramer, runs_only_whole_frames_read_at_rest) {
    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 10);
    // A stop-disk-check command with device id 0, so a 0 in the expected list marks frame b.
    const ControlFrame b = frameOf(CMD_STOP_DISK_CHECK, 0);
    // A split off right after the device id's first byte: the rest begins like command 4.
    const ControlFrame c = frameOf(CMD_DELETE_DEVICE, 4);
    // A delete of device 1 cut short after 12 bytes, mimicking a frame start.
    const Bytes stray12 = {2, 0, 0, 0, 1, 0, 0, 0, 'j', 'u', 'n', 'k'};
    // Byte 11 is no command code, so these five bytes cannot start a frame.
    const Bytes strayNoStart = {11, 4, 4, 4, 4};
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::int32_t> ran;
    };
    const std::vector<Case> cases = {
        {"a command", {part(a, 0, 128)}, {10}},
        {"two commands in one write", {joined({part(a, 0, 128), part(b, 0, 128)})}, {10, 0}},
        {"stray, then a command", {stray12, part(a, 0, 128)}, {10}},
        {"stray, then two commands in one write",
         {stray12, joined({part(a, 0, 128), part(b, 0, 128)})},
         {10, 0}},
        {"a command split in two is lost", {part(a, 0, 64), part(a, 64, 128)}, {}},
        {"a split command, then a command",
         {part(a, 0, 64), part(a, 64, 128), part(b, 0, 128)},
         {0}},
        {"stray and the command after it in one read", {joined({stray12, part(a, 0, 128)})}, {}},
        {"stray and the command after it in one read, then a command",
         {joined({stray12, part(a, 0, 128)}), part(b, 0, 128)},
         {0}},
        {"stray, then a split command", {stray12, part(a, 0, 116), part(a, 116, 128)}, {}},
        {"a split whose rest looks like a command, then stray bytes that fill it",
         {part(c, 0, 4), part(c, 4, 128), strayNoStart, part(b, 0, 128)},
         {0}},
        {"a split with a whole command after its rest",
         {part(a, 0, 64), joined({part(a, 64, 128), part(b, 0, 128)})},
         {}},
        {"a frame that starts no command drops the rest of its read",
         {joined({Bytes(128, 'x'), part(a, 0, 128)})},
         {}},
    };
    for (const Case& k : cases) EXPECT_EQ(ranAfter(k.reads), k.ran) << k.name;
}

// Pieces of well-formed frames, each arriving at its own rest, must never be glued back into a
// command. An intact frame sent afterwards must still run, which shows the framer is not left out
// of step.
TEST(ControlFramer, runs_of_stray_writes_that_add_up_to_whole_frames_run_nothing) {
    const ControlFrame after = frameOf(CMD_DELETE_DEVICE, 777777);
    // Pieces of well-formed commands, so that joined they would pass every check.
    std::vector<Bytes> wholes;
    for (const std::int8_t code :
         {CMD_ADD_DEVICE, CMD_DELETE_DEVICE, CMD_STOP_DISK_CHECK, CMD_SET_USER_PASSWORD}) {
        // Each well-formed frame fills all three text fields, so a rejoined frame would pass every
        // field check whatever its code.
        wholes.push_back(part(frameOf(code, 1, "127.0.0.1", "admin", "pw"), 0, 128));
    }
    // What was seen on a live port: 38 bytes of a delete of device 1, then 90 bytes of 'A'.
    Bytes seen(kControlCommandSize, 'A');
    // A delete of device 1; since a delete reads no text, the 'A' filler would make it a valid
    // command if the pieces were joined.
    const Bytes head = {2, 0, 0, 0, 1, 0, 0, 0};
    std::copy(head.begin(), head.end(), seen.begin());
    wholes.push_back(seen);
    // Two frames' worth, as two commands.
    wholes.push_back(joined({wholes[1], wholes[2]}));

    // Lists of cut points; each list yields cuts.size() + 1 pieces. {38, 90} splits 128 bytes into
    // pieces of 38, 52 and 38, and {38, 218} splits 256 bytes into 38, 180 and 38.
    const std::vector<std::vector<std::size_t>> cutsList = {
        {1},    {4},     {8},      {36},      {38},  {64},       {100},         {127},
        {1, 2}, {4, 60}, {38, 90}, {64, 127}, {200}, {128 + 38}, {38, 128 + 90}};
    for (const Bytes& whole : wholes) {
        for (const auto& cuts : cutsList) {
            // Skips cut lists that reach past the frame, which also keeps the last piece
            // non-empty: cuts of 200, 166 and 218 apply only to the 256-byte run.
            if (cuts.back() >= whole.size()) continue;
            std::vector<Bytes> reads;
            std::size_t from = 0;
            for (const std::size_t cut : cuts) {
                reads.push_back(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from),
                                      whole.begin() + static_cast<std::ptrdiff_t>(cut)));
                from = cut;
            }
            // The final piece runs from the last cut to the end.
            reads.push_back(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end()));
            const std::string name = "command " + std::to_string(whole[0]) + " of " +
                                     std::to_string(whole.size()) + " bytes in " +
                                     std::to_string(reads.size()) + " pieces, first cut at " +
                                     std::to_string(cuts.front());
            // No piece is a whole number of frames long, so every piece is dropped at its rest.
            EXPECT_TRUE(ranAfter(reads).empty()) << name;
            // The control case: after the stray pieces, a clean frame must run by itself.
            reads.push_back(part(after, 0, 128));
            EXPECT_EQ(ranAfter(reads), std::vector<std::int32_t>{777777}) << name;
        }
    }
}

// Without a rest the framer buffers bytes instead of judging them. Past kControlMaxUnjudged bytes
// it discards them without waiting.
TEST(ControlFramer, judges_bytes_only_at_rest_and_drops_a_flood) {
    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 10);
    ControlFramer framer;
    // One write arriving in two receives, the first not at rest.
    EXPECT_TRUE(framer.Feed(part(a, 0, 100), false).frames.empty());
    EXPECT_EQ(framer.Pending(), 100u);
    // The remaining 28 bytes arrive at a rest and complete the 128-byte frame.
    EXPECT_EQ(framer.Feed(part(a, 100, 128), true).frames.size(), 1u);
    EXPECT_EQ(framer.Pending(), 0u);

    // More than a socket's buffer without a rest: dropped up to the next rest, then in step.
    const Bytes flood(kControlMaxUnjudged + 1, CMD_DELETE_DEVICE);
    // flooded reports how many bytes were discarded for exceeding the limit without a rest.
    const auto r = framer.Feed(flood, false);
    EXPECT_EQ(r.flooded, flood.size());
    // The framer stays in drop mode up to the next rest, so a frame arriving as that rest is lost
    // too.
    EXPECT_TRUE(framer.Feed(part(a, 0, 128), true).frames.empty());
    // After that rest the framer is back in step, and the next frame runs.
    EXPECT_EQ(framer.Feed(part(a, 0, 128), true).frames.size(), 1u);
}

// --- the port ---

class ControlPortTest : public ::testing::Test {
protected:
    // The language ini lives under the suite's program dir, so its directory must exist before
    // Listen writes the port into it.
    void SetUp() override {
        std::filesystem::create_directories(suite.root() / "VELMO" / "lang");
        // Tests search suite.logText() for diagnostic lines, so logging is switched on before the
        // server does anything.
        suite.enableLog();
    }

    // Listen takes the port by reference and leaves in it the port it ended up on.
    int listen(int first = kControlPortFirst) {
        int port = first;
        EXPECT_EQ(server.Listen(address, port, langIni), ControlPort::ListenResult::listening);
        return port;
    }

    // Accepts until count connections are open, waiting for each.
    void acceptUntil(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        while (server.ConnectionCount() < count && std::chrono::steady_clock::now() < deadline) {
            if (platform::waitReadable(server.ListenFd(), 100ms)) server.Accept(0ms);
        }
        // Fails the test if the count was not reached before the deadline.
        ASSERT_EQ(server.ConnectionCount(), count);
    }

    // Reads the connection until n frames came or it closed.
    ControlPort::ReadResult readFrames(int fd, std::size_t n) {
        ControlPort::ReadResult all;
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        while (all.frames.size() < n && !all.closed &&
               std::chrono::steady_clock::now() < deadline) {
            if (!platform::waitReadable(fd, 100ms)) continue;
            auto r = server.Read(fd);
            all.frames.insert(all.frames.end(), r.frames.begin(), r.frames.end());
            // Once closed is set the loop stops, because the connection is gone.
            all.closed = r.closed;
        }
        return all;
    }

    testsupport::TempSuite suite;
    // The server reads and writes its port setting in this ini.
    std::wstring langIni = suite.programDir() + L"lang/languageVELMO.ini";
    // A random loopback address per fixture lets parallel tests bind the real control ports
    // without colliding.
    std::string address = testsupport::privateLoopback();
    ControlPort server;
};

// The chosen port is stored under kSvrPortKey of kSvrConfigSection, where a client can find it.
TEST_F(ControlPortTest, listens_on_the_first_port_and_writes_it_to_svrport) {
    EXPECT_EQ(listen(), kControlPortFirst);
    EXPECT_EQ(platform::iniReadInt(langIni, kSvrConfigSection, kSvrPortKey, 0), kControlPortFirst);
    EXPECT_NE(suite.logText().find("listen success,Port[20011]"), std::string::npos);
}

// A listener already holding the first port forces one retry on the next port.
TEST_F(ControlPortTest, moves_to_the_next_port_when_the_first_is_taken) {
    auto taken = platform::listenTcp(address, kControlPortFirst);
    ASSERT_TRUE(taken);
    EXPECT_EQ(listen(), kControlPortFirst + 1);
    EXPECT_EQ(platform::iniReadInt(langIni, kSvrConfigSection, kSvrPortKey, 0),
              kControlPortFirst + 1);
    const std::string log = suite.logText();
    // Exactly one failed bind is logged: the Times:1 line is present and no Times:2 line is.
    EXPECT_NE(log.find("bind 绑定失败,Times:1 | 重新绑定"), std::string::npos);
    EXPECT_EQ(log.find("Times:2"), std::string::npos);
}

// With every port taken, Listen gives up and leaves the saved port untouched.
TEST_F(ControlPortTest, fails_after_three_taken_ports_and_keeps_the_old_svrport) {
    // A value saved earlier, which a failed Listen must not overwrite.
    platform::iniWriteString(langIni, kSvrConfigSection, kSvrPortKey, L"4242");
    std::vector<platform::UniqueFd> taken;
    // Occupies kControlBindAttempts consecutive ports starting at kControlPortFirst.
    for (int i = 0; i < kControlBindAttempts; ++i) {
        taken.push_back(
            platform::listenTcp(address, static_cast<std::uint16_t>(kControlPortFirst + i)));
        ASSERT_TRUE(taken.back());
    }
    int port = kControlPortFirst;
    EXPECT_EQ(server.Listen(address, port, langIni), ControlPort::ListenResult::bindFailed);
    EXPECT_FALSE(server.IsListening());
    // port is left at the last one tried, kControlPortFirst + 2.
    EXPECT_EQ(port, kControlPortFirst + 2);
    EXPECT_EQ(platform::iniReadInt(langIni, kSvrConfigSection, kSvrPortKey, 0), 4242);
    EXPECT_NE(suite.logText().find("Times:2"), std::string::npos);
}

TEST_F(ControlPortTest, bind_address_comes_from_the_setting_with_a_loopback_default) {
    EXPECT_EQ(ReadBindAddress(langIni), "127.0.0.1");
    platform::iniWriteString(langIni, kSvrConfigSection, kBindAddrKey, L"0.0.0.0");
    EXPECT_EQ(ReadBindAddress(langIni), "0.0.0.0");
    platform::iniWriteString(langIni, kSvrConfigSection, kBindAddrKey, L"localhost");
    EXPECT_EQ(ReadBindAddress(langIni), "127.0.0.1");
}

// Over a real socket, two halves of one frame that are read apart are each dropped at their rest.
// Two frames in one write both run.
TEST_F(ControlPortTest, drops_a_split_frame_and_runs_frames_joined_in_one_write) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    // The only connection, so front() is the server-side fd of this client.
    const int fd = server.ConnectionFds().front();

    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 1);
    const ControlFrame b = frameOf(CMD_DELETE_DEVICE, 2);
    const ControlFrame c = frameOf(CMD_DELETE_DEVICE, 3);
    // 64 + 64, read in between so the halves really arrive apart: both are dropped.
    for (const std::size_t from : {std::size_t{0}, std::size_t{64}}) {
        ASSERT_TRUE(sendBytes(client.get(), a.data() + from, 64));
        // Waits for this half to arrive before reading, so the server sees it alone at a rest.
        ASSERT_TRUE(platform::waitReadable(fd, kEventually));
        EXPECT_TRUE(server.Read(fd).frames.empty());
        // Dropped, not held: nothing remains for the second half to join.
        EXPECT_EQ(server.PendingBytes(fd), 0u);
    }
    EXPECT_NE(suite.logText().find("64 bytes that are not whole commands dropped"),
              std::string::npos);
    // Two frames in one write both run.
    std::vector<std::uint8_t> two(b.begin(), b.end());
    two.insert(two.end(), c.begin(), c.end());
    ASSERT_TRUE(sendBytes(client.get(), two.data(), two.size()));

    // The 256 bytes may come in more than one Read, so frames are gathered until two have arrived.
    const auto r = readFrames(fd, 2);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], b);
    EXPECT_EQ(r.frames[1], c);
}

// A non-command stream is dropped as a whole, and the connection still serves the next valid
// frame.
TEST_F(ControlPortTest, stray_bytes_are_dropped_and_the_next_whole_frame_runs) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    const int fd = server.ConnectionFds().front();

    // 100 bytes of something else, such as a web browser's probe.
    std::string stray = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Pads the probe with 'x' to exactly 100 bytes, the count the log line must report.
    stray.resize(100, 'x');
    ASSERT_TRUE(sendBytes(client.get(), stray.data(), stray.size()));
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    // The 100 bytes may arrive over several reads, so reading continues until the drop is logged.
    while (suite.logText().find("start no command dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        if (!platform::waitReadable(fd, 100ms)) continue;
        EXPECT_TRUE(server.Read(fd).frames.empty());
    }
    EXPECT_NE(suite.logText().find("100 bytes that start no command dropped"), std::string::npos);

    const ControlFrame b = frameOf(CMD_ADD_DEVICE, 6, "10.0.0.6");
    ASSERT_TRUE(sendBytes(client.get(), b.data(), b.size()));
    const auto r = readFrames(fd, 1);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], b);
    // The frame returned must also parse, so it reached the server intact.
    EXPECT_TRUE(ParseControlCommand(r.frames[0]).request);
}

// 127 bytes followed by a close never form a frame. The Read that sees the end of the stream drops
// them, logs the count and removes the connection.
TEST_F(ControlPortTest, drops_a_partial_frame_before_close_with_a_diagnostic_line) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    const int fd = server.ConnectionFds().front();
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 1);
    ASSERT_TRUE(sendBytes(client.get(), f.data(), kControlCommandSize - 1));
    // Closing the client's end makes the server's next Read report the end of the stream.
    client.reset();
    const auto r = readFrames(fd, 1);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_NE(suite.logText().find("127 bytes that are not whole commands dropped"),
              std::string::npos);
}

// At the connection limit, a new client replaces the connection idle the longest. Connections with
// unread bytes and connections inside the grace period are spared.
TEST_F(ControlPortTest, a_client_beyond_the_limit_closes_the_connection_idle_the_longest) {
    const int port = listen();
    std::vector<platform::UniqueFd> clients;
    std::vector<int> taken;
    for (std::size_t i = 0; i < kControlMaxConnections; ++i) {
        clients.push_back(connectTo(address, port));
        ASSERT_TRUE(clients.back());
        // Waits for each accept in turn, so taken lists the fds in the order they were accepted.
        acceptUntil(i + 1);
        taken.push_back(server.ConnectionFds().back());
    }
    // Nobody waits: nothing is closed.
    EXPECT_EQ(server.Accept(0ms).fd, -1);
    EXPECT_EQ(server.ConnectionCount(), kControlMaxConnections);

    // The first one has bytes unread, so the second is the one idle the longest that may go.
    const ControlFrame f = frameOf(CMD_STOP_DISK_CHECK, 0);
    // Client 0's frame stays unread on the server side, which protects that connection from being
    // closed.
    ASSERT_TRUE(sendBytes(clients[0].get(), f.data(), f.size()));
    ASSERT_TRUE(platform::waitReadable(taken[0], kEventually));
    auto late = connectTo(address, port);
    ASSERT_TRUE(late);
    // The late client's frame sits in its socket until the server accepts it.
    ASSERT_TRUE(sendBytes(late.get(), f.data(), f.size()));
    ASSERT_TRUE(platform::waitReadable(server.ListenFd(), kEventually));
    // Connections taken within the grace are never closed to make room.
    EXPECT_FALSE(server.WantsAccept(kEventually));
    EXPECT_EQ(server.Accept(kEventually).fd, -1);
    // With no grace period, taken[1] is the oldest connection without unread bytes.
    EXPECT_TRUE(server.WantsAccept(0ms));
    const ControlPort::Accepted accepted = server.Accept(0ms);
    ASSERT_GE(accepted.fd, 0);
    // closed reports the server-side fd that was closed to make room.
    EXPECT_EQ(accepted.closed, taken[1]);
    // One connection out and one in, so the count stays at the limit.
    EXPECT_EQ(server.ConnectionCount(), kControlMaxConnections);
    EXPECT_NE(suite.logText().find("the one idle the longest closed for a waiting client"),
              std::string::npos);
    // Its client sees the end of the stream; the late one and the first are served.
    ASSERT_TRUE(platform::waitReadable(clients[1].get(), kEventually));
    char byte;
    // A non-blocking recv returning 0 means the peer closed the stream.
    EXPECT_EQ(::recv(clients[1].get(), &byte, 1, MSG_DONTWAIT), 0);
    // Client 0's command was not lost when room was made.
    const auto first = readFrames(taken[0], 1);
    ASSERT_EQ(first.frames.size(), 1u);
    const auto r = readFrames(accepted.fd, 1);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], f);
}

// Occurrences of a text in the diagnostic log.
std::size_t countOf(const std::string& log, const std::string& text) {
    // Restarting the search at at + 1 also counts overlapping occurrences.
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// FIONREAD gives the bytes waiting in the receive buffer; a failing ioctl counts as nothing
// unread.
bool unread(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// A client that pours junk: it writes as much as the socket takes while the server reads, until
// the server has dropped some of it, and then more, which the server has not read.
void pourUntilDropped(ControlPort& server, const testsupport::TempSuite& suite, int client,
                      int fd) {
    // 64 KiB per send, with failed or short non-blocking sends ignored, so the loop fills the
    // socket as fast as it drains.
    const std::vector<std::uint8_t> junk(64 * 1024, 'J');
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (suite.logText().find("dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ::send(client, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Reads alongside the sends, so the server's framer eventually drops bytes and logs it.
        if (platform::waitReadable(fd, 100ms)) server.Read(fd);
    }
    ASSERT_NE(suite.logText().find("dropped"), std::string::npos);
    // If the reads drained everything, sends kControlReadBytes more, so the connection is left
    // with junk the server has not read.
    if (!unread(fd)) {
        ASSERT_TRUE(sendBytes(client, junk.data(), kControlReadBytes));
    }
    ASSERT_TRUE(platform::waitReadable(fd, kEventually));
    ASSERT_TRUE(unread(fd));
}

// A connection whose only traffic was dropped counts as idle even while junk waits unread in its
// socket. A connection with an unread command is not judged idle.
TEST_F(ControlPortTest, a_connection_bringing_only_dropped_bytes_is_closed_when_idle) {
    const int port = listen();
    auto pouring = connectTo(address, port);
    ASSERT_TRUE(pouring);
    acceptUntil(1);
    const int poured = server.ConnectionFds().front();
    // A client whose command waits unread is served before it is judged.
    auto waiting = connectTo(address, port);
    ASSERT_TRUE(waiting);
    acceptUntil(2);
    // ConnectionFds promises no order here, so served is whichever fd is not the pouring one.
    const int served = server.ConnectionFds().back() == poured ? server.ConnectionFds().front()
                                                               : server.ConnectionFds().back();
    const ControlFrame f = frameOf(CMD_STOP_DISK_CHECK, 0);
    ASSERT_TRUE(sendBytes(waiting.get(), f.data(), f.size()));
    // Makes sure the command is waiting at the server before the idle check runs.
    ASSERT_TRUE(platform::waitReadable(served, kEventually));
    pourUntilDropped(server, suite, pouring.get(), poured);

    const auto now = std::chrono::steady_clock::now();
    // No time has passed yet, so nothing is closed.
    EXPECT_TRUE(server.CloseIdle(now, kControlIdleLimit).empty());
    // After kControlIdleLimit only the pouring connection is closed; the one holding a command
    // survives.
    EXPECT_EQ(server.CloseIdle(now + kControlIdleLimit, kControlIdleLimit),
              std::vector<int>{poured});
    // The spared connection still delivers its command.
    EXPECT_EQ(readFrames(served, 1).frames.size(), 1u);
}

// When room is needed, the connection that brought only dropped bytes is closed rather than any
// connection holding a command.
TEST_F(ControlPortTest, a_connection_bringing_only_dropped_bytes_makes_room_for_a_client) {
    const int port = listen();
    auto pouring = connectTo(address, port);
    ASSERT_TRUE(pouring);
    acceptUntil(1);
    const int poured = server.ConnectionFds().front();
    pourUntilDropped(server, suite, pouring.get(), poured);
    // Every other place holds a client whose command waits unread.
    const ControlFrame f = frameOf(CMD_STOP_DISK_CHECK, 0);
    std::vector<platform::UniqueFd> clients;
    // Fills the remaining kControlMaxConnections - 1 places, each client leaving a command unread
    // at the server.
    for (std::size_t i = 1; i < kControlMaxConnections; ++i) {
        clients.push_back(connectTo(address, port));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(sendBytes(clients.back().get(), f.data(), f.size()));
        acceptUntil(i + 1);
    }
    // Every connection has unread bytes, the poured junk or a command, before the late client
    // arrives.
    for (const int fd : server.ConnectionFds()) ASSERT_TRUE(platform::waitReadable(fd, kEventually));

    auto late = connectTo(address, port);
    ASSERT_TRUE(late);
    ASSERT_TRUE(platform::waitReadable(server.ListenFd(), kEventually));
    EXPECT_TRUE(server.WantsAccept(0ms));
    const ControlPort::Accepted accepted = server.Accept(0ms);
    EXPECT_GE(accepted.fd, 0);
    // Passing 0ms disables the grace period, so the poured connection is the one closed.
    EXPECT_EQ(accepted.closed, poured);
}

// Drops on one connection are logged once, at the first drop, and summed up when the connection
// closes.
TEST_F(ControlPortTest, drops_are_said_once_per_connection_with_the_count_at_its_end) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    const int fd = server.ConnectionFds().front();
    const std::string stray(100, 'x');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sendBytes(client.get(), stray.data(), stray.size()));
        ASSERT_TRUE(platform::waitReadable(fd, kEventually));
        EXPECT_TRUE(server.Read(fd).frames.empty());
        // Each 100-byte write is fully read before the next one, so each is dropped at its own
        // rest.
        ASSERT_FALSE(unread(fd));
    }
    client.reset();
    EXPECT_TRUE(readFrames(fd, 1).closed);
    const std::string log = suite.logText();
    // Exactly two lines mention drops: the second and third drops add no line of their own.
    EXPECT_EQ(countOf(log, "dropped"), 2u) << log;
    EXPECT_EQ(countOf(log, "100 bytes that start no command dropped"), 1u);
    EXPECT_EQ(countOf(log, "300 bytes dropped in all on a connection now closed"), 1u);
}

TEST_F(ControlPortTest, lines_about_connections_beyond_the_budget_are_summed_up) {
    // A round of kControlLogLines connections must fit under the connection limit.
    static_assert(kControlLogLines <= kControlMaxConnections);
    const int port = listen();
    // Two rounds of connections closed as idle within one period: the second is left out.
    std::chrono::steady_clock::time_point begin;
    // Each round closes its connections before the next round begins, so acceptUntil counts from
    // zero again.
    for (int round = 0; round < 2; ++round) {
        std::vector<platform::UniqueFd> clients;
        for (std::size_t i = 0; i < kControlLogLines; ++i) {
            clients.push_back(connectTo(address, port));
            ASSERT_TRUE(clients.back());
            acceptUntil(i + 1);
        }
        // An instant one idle limit ahead, so every connection of the round is closed as idle.
        const auto now = std::chrono::steady_clock::now() + kControlIdleLimit;
        // Remembers the first round's instant, from which the log period is measured.
        if (round == 0) begin = now;
        EXPECT_EQ(server.CloseIdle(now, kControlIdleLimit).size(), kControlLogLines);
    }
    // Only the first round got one line per connection; the second round exceeded the budget and
    // was held back.
    EXPECT_EQ(countOf(suite.logText(), "without a command for"), kControlLogLines);
    EXPECT_EQ(countOf(suite.logText(), "not written one by one"), 0u);
    // Once a full kControlLogPeriod has passed since the first round, a call to CloseIdle writes
    // the held-back events as one summary line.
    server.CloseIdle(begin + kControlLogPeriod, kControlIdleLimit);
    // The summary counts the second round's kControlLogLines closes and reports zero for the other
    // reasons and for dropped bytes.
    const std::string summed = " s ago: " + std::to_string(kControlLogLines) +
                               " connections closed without a command, 0 closed for a waiting "
                               "client, 0 closed after a failed receive, 0 bytes dropped";
    EXPECT_EQ(countOf(suite.logText(), summed), 1u) << suite.logText();
}

// Close releases the listening socket, so a new Listen binds the first port again instead of
// moving on.
TEST_F(ControlPortTest, close_releases_the_port_for_a_new_listen) {
    listen();
    server.Close();
    EXPECT_FALSE(server.IsListening());
    EXPECT_EQ(listen(), kControlPortFirst);
}

}  // namespace

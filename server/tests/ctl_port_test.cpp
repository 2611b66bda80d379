#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    const ControlFrame f = frameOf(CMD_SET_USER_PASSWORD, 0x01020304, "10.1.2.3", "admin", "pw");
    EXPECT_EQ(f[0], 4);
    EXPECT_EQ(f[4], 0x04);
    EXPECT_EQ(f[5], 0x03);
    EXPECT_EQ(f[6], 0x02);
    EXPECT_EQ(f[7], 0x01);
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[36]), "10.1.2.3");
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[60]), "admin");
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[92]), "pw");
}

TEST(ControlCommand, parses_each_command_with_the_fields_it_uses) {
    auto add = ParseControlCommand(frameOf(CMD_ADD_DEVICE, 7, "127.0.0.5"));
    ASSERT_TRUE(add.request);
    EXPECT_EQ(add.request->code, CMD_ADD_DEVICE);
    EXPECT_EQ(add.request->devId, 7);
    EXPECT_EQ(add.request->ip, "127.0.0.5");

    auto del = ParseControlCommand(frameOf(CMD_DELETE_DEVICE, -3));
    ASSERT_TRUE(del.request);
    EXPECT_EQ(del.request->devId, -3);

    auto stop = ParseControlCommand(frameOf(CMD_STOP_DISK_CHECK, 0));
    ASSERT_TRUE(stop.request);
    EXPECT_EQ(stop.request->code, CMD_STOP_DISK_CHECK);

    auto cred = ParseControlCommand(frameOf(CMD_SET_USER_PASSWORD, 9, "", "", "s\xC3\xA9same"));
    ASSERT_TRUE(cred.request);
    EXPECT_FALSE(cred.request->userName);  // first byte 0: none
    EXPECT_EQ(cred.request->password, L"s\u00e9same");
}

TEST(ControlCommand, ignores_command_values_outside_one_to_four) {
    for (int code : {0, 5, -1, 127, -128}) {
        const auto r = ParseControlCommand(frameOf(static_cast<std::int8_t>(code), 1, "1.2.3.4"));
        EXPECT_FALSE(r.request) << code;
        EXPECT_TRUE(r.error.empty()) << code;
    }
}

TEST(ControlCommand, refuses_bad_text_fields) {
    struct Case {
        const char* name;
        std::int8_t code;
        std::size_t offset;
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
    for (const Case& c : cases) {
        ControlFrame f = frameOf(c.code, 1, "1.2.3.4", "user", "pass");
        std::memcpy(f.data() + c.offset, c.bytes.data(), c.bytes.size());
        const auto r = ParseControlCommand(f);
        EXPECT_FALSE(r.request) << c.name;
        EXPECT_FALSE(r.error.empty()) << c.name;
    }
}

TEST(ControlCommand, reads_no_byte_outside_the_fields_a_command_uses) {
    // Command 2 needs no text: garbage in every text field does not matter.
    ControlFrame f = frameOf(CMD_DELETE_DEVICE, 12);
    std::memset(f.data() + kCmdIpAddrOffset, 0xFF, kControlCommandSize - kCmdIpAddrOffset);
    std::memset(f.data() + 1, 0xEE, 3);
    const auto r = ParseControlCommand(f);
    ASSERT_TRUE(r.request);
    EXPECT_EQ(r.request->devId, 12);
}

TEST(ControlCommand, tells_whether_bytes_can_start_a_command) {
    const ControlFrame add = frameOf(CMD_ADD_DEVICE, 1, "10.0.0.1");
    const ControlFrame cred = frameOf(CMD_SET_USER_PASSWORD, 1, "", "admin", "pw");
    ControlFrame addNoNul = add;
    std::memset(addNoNul.data() + kCmdIpAddrOffset, 'A', kCmdIpAddrBytes);
    ControlFrame credNoNul = cred;
    std::memset(credNoNul.data() + kCmdPasswordOffset, 'A', kCmdPasswordBytes);
    ControlFrame delGarbage = frameOf(CMD_DELETE_DEVICE, 1);
    std::memset(delGarbage.data() + kCmdIpAddrOffset, 0xFF, kControlCommandSize - kCmdIpAddrOffset);
    const std::string probe = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool starts;
    };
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

TEST(ControlFramer, runs_only_commands_that_were_written_whatever_comes_between) {
    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 10);
    const ControlFrame b = frameOf(CMD_STOP_DISK_CHECK, 0);
    // A split off right after the device id's first byte: the rest begins like command 4.
    const ControlFrame c = frameOf(CMD_DELETE_DEVICE, 4);
    using Bytes = std::vector<std::uint8_t>;
    auto part = [](const ControlFrame& f, std::size_t from, std::size_t to) {
        return Bytes(f.begin() + static_cast<std::ptrdiff_t>(from),
                     f.begin() + static_cast<std::ptrdiff_t>(to));
    };
    auto join = [](std::vector<Bytes> pieces) {
        Bytes all;
        for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Bytes stray12 = {2, 0, 0, 0, 1, 0, 0, 0, 'j', 'u', 'n', 'k'};
    const Bytes strayNoStart = {11, 4, 4, 4, 4};
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::int32_t> ran;
    };
    const std::vector<Case> cases = {
        {"stray, then a command", {stray12, part(a, 0, 128)}, {10}},
        {"stray, then two commands in one write", {stray12, join({part(a, 0, 128), part(b, 0, 128)})},
         {10, 0}},
        {"a command split in two", {part(a, 0, 64), part(a, 64, 128)}, {10}},
        {"stray and the command after it in one read", {join({stray12, part(a, 0, 128)})}, {}},
        {"stray and the command after it in one read, then a command",
         {join({stray12, part(a, 0, 128)}), part(b, 0, 128)},
         {0}},
        {"stray, then a split command", {stray12, part(a, 0, 116), part(a, 116, 128)}, {}},
        {"a split whose rest looks like a command, then stray bytes that fill it",
         {part(c, 0, 4), part(c, 4, 128), strayNoStart, part(b, 0, 128)},
         {0}},
        {"a split with a whole command after its rest",
         {part(a, 0, 64), join({part(a, 64, 128), part(b, 0, 128)})},
         {10, 0}},
    };
    for (const Case& k : cases) {
        ControlFramer framer;
        std::vector<std::int32_t> ran;
        for (const Bytes& read : k.reads) {
            for (const ControlFrame& f : framer.Feed(read, /*atRest=*/true).frames) {
                const auto parsed = ParseControlCommand(f);
                ran.push_back(parsed.request ? parsed.request->devId : -1);
            }
        }
        EXPECT_EQ(ran, k.ran) << k.name;
    }
}

// --- the port ---

class ControlPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(suite.root() / "VELMO" / "lang");
        suite.enableLog();
    }

    int listen(int first = kControlPortFirst) {
        int port = first;
        EXPECT_EQ(server.Listen(address, port, langIni), ControlPort::ListenResult::listening);
        return port;
    }

    // Accepts until count connections are open, waiting for each.
    void acceptUntil(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        while (server.ConnectionCount() < count && std::chrono::steady_clock::now() < deadline) {
            if (platform::waitReadable(server.ListenFd(), 100ms)) server.Accept();
        }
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
            all.closed = r.closed;
        }
        return all;
    }

    testsupport::TempSuite suite;
    std::wstring langIni = suite.programDir() + L"lang/languageVELMO.ini";
    std::string address = testsupport::privateLoopback();
    ControlPort server;
};

TEST_F(ControlPortTest, listens_on_the_first_port_and_writes_it_to_svrport) {
    EXPECT_EQ(listen(), kControlPortFirst);
    EXPECT_EQ(platform::iniReadInt(langIni, kSvrConfigSection, kSvrPortKey, 0), kControlPortFirst);
    EXPECT_NE(suite.logText().find("listen success,Port[20011]"), std::string::npos);
}

TEST_F(ControlPortTest, moves_to_the_next_port_when_the_first_is_taken) {
    auto taken = platform::listenTcp(address, kControlPortFirst);
    ASSERT_TRUE(taken);
    EXPECT_EQ(listen(), kControlPortFirst + 1);
    EXPECT_EQ(platform::iniReadInt(langIni, kSvrConfigSection, kSvrPortKey, 0),
              kControlPortFirst + 1);
    const std::string log = suite.logText();
    EXPECT_NE(log.find("bind 绑定失败,Times:1 | 重新绑定"), std::string::npos);
    EXPECT_EQ(log.find("Times:2"), std::string::npos);
}

TEST_F(ControlPortTest, fails_after_three_taken_ports_and_keeps_the_old_svrport) {
    platform::iniWriteString(langIni, kSvrConfigSection, kSvrPortKey, L"4242");
    std::vector<platform::UniqueFd> taken;
    for (int i = 0; i < kControlBindAttempts; ++i) {
        taken.push_back(
            platform::listenTcp(address, static_cast<std::uint16_t>(kControlPortFirst + i)));
        ASSERT_TRUE(taken.back());
    }
    int port = kControlPortFirst;
    EXPECT_EQ(server.Listen(address, port, langIni), ControlPort::ListenResult::bindFailed);
    EXPECT_FALSE(server.IsListening());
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

TEST_F(ControlPortTest, joins_split_and_splits_joined_frames) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    const int fd = server.ConnectionFds().front();

    const ControlFrame a = frameOf(CMD_DELETE_DEVICE, 1);
    const ControlFrame b = frameOf(CMD_DELETE_DEVICE, 2);
    const ControlFrame c = frameOf(CMD_DELETE_DEVICE, 3);
    // 64 + 64, read in between so the halves really arrive apart.
    ASSERT_TRUE(sendBytes(client.get(), a.data(), 64));
    ASSERT_TRUE(platform::waitReadable(fd, kEventually));
    EXPECT_TRUE(server.Read(fd).frames.empty());
    ASSERT_TRUE(sendBytes(client.get(), a.data() + 64, 64));
    // Two frames in one write.
    std::vector<std::uint8_t> two(b.begin(), b.end());
    two.insert(two.end(), c.begin(), c.end());
    ASSERT_TRUE(sendBytes(client.get(), two.data(), two.size()));

    const auto r = readFrames(fd, 3);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0], a);
    EXPECT_EQ(r.frames[1], b);
    EXPECT_EQ(r.frames[2], c);
}

TEST_F(ControlPortTest, stray_bytes_are_dropped_and_the_next_frames_read_in_step) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    const int fd = server.ConnectionFds().front();

    // 100 bytes of something else, such as a web browser's probe.
    std::string stray = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    stray.resize(100, 'x');
    ASSERT_TRUE(sendBytes(client.get(), stray.data(), stray.size()));
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (suite.logText().find("start no command dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        if (!platform::waitReadable(fd, 100ms)) continue;
        EXPECT_TRUE(server.Read(fd).frames.empty());
    }
    EXPECT_NE(suite.logText().find("100 bytes that start no command dropped"), std::string::npos);

    // Then a frame split in two writes, then a whole one.
    const ControlFrame a = frameOf(CMD_ADD_DEVICE, 5, "10.0.0.5");
    const ControlFrame b = frameOf(CMD_DELETE_DEVICE, 6);
    ASSERT_TRUE(sendBytes(client.get(), a.data(), 64));
    ASSERT_TRUE(platform::waitReadable(fd, kEventually));
    EXPECT_TRUE(server.Read(fd).frames.empty());
    ASSERT_TRUE(sendBytes(client.get(), a.data() + 64, 64));
    ASSERT_TRUE(sendBytes(client.get(), b.data(), b.size()));

    const auto r = readFrames(fd, 2);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], a);
    EXPECT_EQ(r.frames[1], b);
    EXPECT_TRUE(ParseControlCommand(r.frames[0]).request);
    EXPECT_TRUE(ParseControlCommand(r.frames[1]).request);
}

TEST_F(ControlPortTest, drops_a_partial_frame_at_close_with_a_diagnostic_line) {
    const int port = listen();
    auto client = connectTo(address, port);
    ASSERT_TRUE(client);
    acceptUntil(1);
    const int fd = server.ConnectionFds().front();
    const ControlFrame f = frameOf(CMD_DELETE_DEVICE, 1);
    ASSERT_TRUE(sendBytes(client.get(), f.data(), kControlCommandSize - 1));
    client.reset();
    const auto r = readFrames(fd, 1);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_NE(suite.logText().find("127 bytes short of a whole command dropped"),
              std::string::npos);
}

TEST_F(ControlPortTest, a_connection_beyond_the_limit_waits_until_one_closes) {
    const int port = listen();
    std::vector<platform::UniqueFd> clients;
    for (std::size_t i = 0; i < kControlMaxConnections; ++i) {
        clients.push_back(connectTo(address, port));
        ASSERT_TRUE(clients.back());
    }
    acceptUntil(kControlMaxConnections);
    EXPECT_FALSE(server.WantsAccept());

    // The 21st connects (the backlog holds it) but is not taken.
    auto late = connectTo(address, port);
    ASSERT_TRUE(late);
    EXPECT_EQ(server.Accept(), -1);
    EXPECT_EQ(server.ConnectionCount(), kControlMaxConnections);

    // One closes: the server sees the close, and the waiting one is taken and served.
    const int first = server.ConnectionFds().front();
    clients.front().reset();
    EXPECT_TRUE(readFrames(first, 1).closed);
    EXPECT_TRUE(server.WantsAccept());
    acceptUntil(kControlMaxConnections);
    const ControlFrame f = frameOf(CMD_STOP_DISK_CHECK, 0);
    ASSERT_TRUE(sendBytes(late.get(), f.data(), f.size()));
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        for (int fd : server.ConnectionFds()) {
            if (!platform::waitReadable(fd, 10ms)) continue;
            const auto r = server.Read(fd);
            if (r.frames.size() == 1 && r.frames[0] == f) served = true;
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(ControlPortTest, close_releases_the_port_for_a_new_listen) {
    listen();
    server.Close();
    EXPECT_FALSE(server.IsListening());
    EXPECT_EQ(listen(), kControlPortFirst);
}

}  // namespace

/*
 * Tests the library's four exports through its C header. Reboot runs against a FakeDevice on a
 * loopback address, search checks the values recorded by platform::rqnet, error-text checks fill
 * buffers with '#' to show which bytes were written, and a last test lists the shared library's
 * dynamic symbols with nm.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devmaint/morvex.h"
#include "devmaint/tests/fake_device.h"
#include "devmaint/tests/protocol_bytes.h"
#include "platform/rqnet/rqnetsdk.h"

namespace fakedev {
namespace {

TEST(MorvexRebootTest, sends_one_reboot_block_and_hangs_up) {
    FakeDevice device;

    EXPECT_EQ(RQRebootDevice(device.ip().c_str()), 0);

    const auto connections = device.waitForConnections(1);
    ASSERT_EQ(connections.size(), 1u);
    // The device read exactly one reboot command block before the library hung up.
    EXPECT_EQ(connections[0].received, commandBlock(0xD6));
}

TEST(MorvexRebootTest, without_a_device_gives_minus_1) {
    // Nothing listens at this address, so the connect fails and the call gives -1.
    EXPECT_EQ(RQRebootDevice("127.0.2.1"), -1);
}

TEST(MorvexSearchTest, hands_the_five_values_to_the_sdk_in_order) {
    EXPECT_EQ(RQSearchDevice(1, -2, 3, INT32_MAX, INT32_MIN), 0);
    const std::array<std::int32_t, 5> expected{1, -2, 3, INT32_MAX, INT32_MIN};
    EXPECT_EQ(platform::rqnet::lastSearchValues(), expected);
}

TEST(MorvexSearchTest, gives_minus_1_when_the_sdk_search_gives_0) {
    // Order matters: after cleanup the search no longer reports success, and init restores the
    // state later tests rely on.
    platform::rqnet::cleanup();  // undoes the library's own initialisation
    EXPECT_EQ(RQSearchDevice(0, 0, 0, 0, 0), -1);
    platform::rqnet::init(0, 0);
    EXPECT_EQ(RQSearchDevice(0, 0, 0, 0, 0), 0);
}

TEST(MorvexErrorInfoTest, gives_the_text_of_each_code) {
    // Code 8, RQ_NO_REPLY, is absent because it has no text.
    const std::pair<std::int32_t, const char*> texts[] = {
        {0, "SUCCESS"},
        {1, "PARAM INVALID"},
        {2, "CONNECT FAILED"},
        {3, "ANALYSE FILE FAILED"},
        {4, "CREATE SOCKET FAILED"},
        {5, "SEND COMMAND FAILED"},
        {6, "SEND PROTOCOL FAILED"},
        {7, "PROTOCOL VERSION NOT MATCH"},
        {9, "CREATE THREAD FAILED"},
        {10, "UPDATE FAILED"},
        {11, "NO DATA RETURE"},
        {12, "APP VERSION NOT MATCH"},
    };
    for (const auto& [code, text] : texts) {
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        RQGetErrorInfo(code, buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, text) << code;
        // Zero-padded to the length, as strncpy does.
        for (std::size_t i = std::strlen(text); i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], 0);
    }
}

TEST(MorvexErrorInfoTest, leaves_the_buffer_alone_for_a_code_without_text) {
    // RQ_NO_REPLY and values outside the table alike must leave every byte as '#'.
    for (const std::int32_t code : {8, 13, -1, 64}) {
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        RQGetErrorInfo(code, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(16, '#')) << code;
    }
}

TEST(MorvexErrorInfoTest, cuts_the_text_to_the_length_without_terminating_it) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // Length 4 is shorter than the 7 characters, so the first four land without a NUL and the
    // bytes after them stay '#'.
    RQGetErrorInfo(RQ_SUCCESS, buffer, 4);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), "SUCC####");
}

TEST(MorvexErrorInfoTest, ignores_a_missing_buffer_or_length) {
    RQGetErrorInfo(RQ_SUCCESS, nullptr, 10);
    char buffer[4] = {'#', '#', '#', '#'};
    RQGetErrorInfo(RQ_SUCCESS, buffer, 0);
    RQGetErrorInfo(RQ_SUCCESS, buffer, -5);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST(MorvexExportTest, library_exports_exactly_the_four_functions) {
    // MORVEX_LIBRARY_PATH names the built library; nm -D --defined-only lists only the symbols it
    // defines for dynamic linking.
    const std::string command = std::string("nm -D --defined-only '") + MORVEX_LIBRARY_PATH + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe.get())) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // The symbol name is the third field; a line with fewer fields leaves it empty and is
        // skipped.
        fields >> address >> kind >> name;
        if (!name.empty()) names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"RQGetErrorInfo", "RQRebootDevice", "RQSearchDevice",
                                            "RQUpdateBios"}));
}

}  // namespace
}  // namespace fakedev

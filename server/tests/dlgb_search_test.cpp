/*
 * Tests the device search, which sends a fixed request and collects the replies from a
 * LoopbackDevice that records each request it gets and answers with the replies it was given.
 * SearchDevices fills a caller's array of __SearchDevInfo records and returns their count.
 * SortSearchRecords orders them by address, and ListSearchResults turns them into SearchRow
 * entries for display. The fixture shrinks the platform clock, so the search's waits for replies
 * end quickly. The last test covers ReadSearchAddress, which picks the address the request goes
 * to.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/net/socket.h"
#include "server/core/device_search.h"
#include "server/tests/core_test_support.h"
#include "server/tests/dlgb_loopback_device.h"

namespace {

using namespace std::chrono_literals;
using dlgbtest::Bytes;
using dlgbtest::devicePayload;
using dlgbtest::LoopbackDevice;
using dlgbtest::reply;

// Searches wait 750 ms for the next reply: short for the suite, long for a loaded machine.
constexpr double kTimeScale = 0.25;

class DeviceSearchTest : public ::testing::Test {
protected:
    // Each fixture test runs on the scaled clock, and the destructor puts the scale back to 1.0 so
    // tests that do not use the fixture run at normal speed.
    DeviceSearchTest() { platform::setTimeScale(kTimeScale); }
    ~DeviceSearchTest() override { platform::setTimeScale(1.0); }

    std::vector<SearchRow> search(const LoopbackDevice& device, int* found = nullptr) {
        std::vector<__SearchDevInfo> records(kSearchMaxDevices);
        const int n = SearchDevices(records.data(), kSearchMaxDevices, device.target());
        if (found) *found = n;
        // A failed search returns -1; clamping to zero keeps the count passed to ListSearchResults
        // from being negative.
        return ListSearchResults(records.data(), std::max(n, 0));
    }
};

// Builds one record by parsing a reply for the given address, with the header plus one device
// block as its length. The EXPECT_TRUE flags a reply the parser refuses, instead of going on with
// an empty record.
__SearchDevInfo record(const std::string& ip, std::uint32_t tag = kSearchDeviceTag) {
    __SearchDevInfo r;
    EXPECT_TRUE(ParseSearchReply(reply(devicePayload(ip, 5000, "cam", 1, tag)).data(),
                                 kSearchHeaderBytes + kSearchDevInfoBytes, r));
    return r;
}

TEST(DeviceSearchRequest, is_the_magic_followed_by_zeros) {
    const Bytes expected = {0x51, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto request = BuildSearchRequest();
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST_F(DeviceSearchTest, sends_the_request_three_times_and_lists_the_replies_sorted) {
    // The three replies arrive out of address order, so the rows can only come out in this order
    // through the sort.
    LoopbackDevice device({
        reply(devicePayload("10.0.0.20", 5000, "gate", 11)),
        reply(devicePayload("10.0.0.3", 6001, "", 12)),
        reply(devicePayload("10.0.0.100", 80, "hall", 13)),
    });
    int found = 0;
    const auto rows = search(device, &found);
    EXPECT_EQ(found, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ip, L"10.0.0.3");
    EXPECT_EQ(rows[0].port, 6001);
    EXPECT_EQ(rows[0].name, L"10.0.0.3");  // no name: the IP stands in
    EXPECT_EQ(rows[0].devType, 12);
    EXPECT_EQ(rows[1].ip, L"10.0.0.20");
    EXPECT_EQ(rows[1].name, L"gate");
    EXPECT_EQ(rows[2].ip, L"10.0.0.100");
    EXPECT_EQ(rows[2].port, 80);

    const auto requests = device.requests();
    // Three requests reach the device and each one matches BuildSearchRequest byte for byte.
    ASSERT_EQ(requests.size(), 3u);
    const auto expected = BuildSearchRequest();
    for (const Bytes& r : requests) EXPECT_EQ(r, Bytes(expected.begin(), expected.end()));
}

TEST_F(DeviceSearchTest, drops_replies_whose_size_disagrees_with_their_header) {
    Bytes longPayload = devicePayload("10.0.0.9", 9000, "long", 9, kSearchDeviceTag, 1000);
    LoopbackDevice device({
        Bytes{0x51, 0xA8, 0x00},                                         // shorter than a header
        reply(Bytes(100, 0x41), 1000),                                   // claims more than came
        reply(Bytes(300, 0x42), 0xFFFFFFF0),                             // length near 2^32
        reply(Bytes(300, 0x43), 10),                                     // claims less than came
        reply(devicePayload("10.0.0.1", 5000, "one")), Bytes(40, 0xFF),  // garbage
        reply(longPayload),                                              // only 280 bytes are read
        reply(devicePayload("10.0.0.2", 5000, "short", 1, kSearchDeviceTag, 100)),  // no tag
    });
    int found = 0;
    const auto rows = search(device, &found);
    EXPECT_EQ(found, 3);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ip, L"10.0.0.1");
    EXPECT_EQ(rows[1].ip, L"10.0.0.9");
    EXPECT_EQ(rows[1].port, 9000);
}

TEST_F(DeviceSearchTest, text_fields_end_within_their_bytes_and_rows_keep_their_limits) {
    // A name that fills its 50 bytes without a zero, an IP field of 32 bytes without one.
    Bytes fullName = devicePayload("10.0.0.7", 1, std::string(60, 'n'));
    Bytes fullIp = devicePayload(std::string(40, '1'), 2, "x");
    LoopbackDevice device({reply(fullName), reply(fullIp)});
    std::vector<__SearchDevInfo> records(kSearchMaxDevices);
    const int n = SearchDevices(records.data(), kSearchMaxDevices, device.target());
    ASSERT_EQ(n, 2);
    SortSearchRecords(records.data(), n);
    // The text read back is cut at the field's byte count, even though the reply has no
    // terminating zero within it.
    EXPECT_EQ(records[0].Name(), std::string(kSearchNameBytes, 'n'));
    EXPECT_EQ(records[1].IpText(), std::string(kSearchIpBytes, '1'));
    const auto rows = ListSearchResults(records.data(), n);
    ASSERT_EQ(rows.size(), 1u);  // an IP that is not dotted IPv4 is never listed
    EXPECT_EQ(rows[0].name, std::wstring(kSearchRowNameChars, L'n'));
}

TEST_F(DeviceSearchTest, without_answers_the_search_ends_empty) {
    LoopbackDevice silent({});
    int found = -2;
    // found starts at -2, so the check shows that SearchDevices wrote 0 itself.
    EXPECT_TRUE(search(silent, &found).empty());
    EXPECT_EQ(found, 0);
}

TEST_F(DeviceSearchTest, stops_reading_at_the_capacity) {
    LoopbackDevice device({reply(devicePayload("10.0.0.1", 1, "a")),
                           reply(devicePayload("10.0.0.2", 1, "b")),
                           reply(devicePayload("10.0.0.3", 1, "c"))});
    // The array holds two records while three replies come, so the search must stop at its
    // capacity of two.
    std::vector<__SearchDevInfo> records(2);
    EXPECT_EQ(SearchDevices(records.data(), 2, device.target()), 2);
}

TEST_F(DeviceSearchTest, a_taken_local_port_fails_with_minus_one_and_sends_nothing) {
    platform::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Binding to port 0 makes the system choose a free port, and the holder keeps that port taken
    // for the rest of the test.
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    LoopbackDevice device({reply(devicePayload("10.0.0.1", 1, "a"))});
    SearchTarget target = device.target();
    target.localPort = platform::localPort(holder.get());
    std::vector<__SearchDevInfo> records(kSearchMaxDevices);
    EXPECT_EQ(SearchDevices(records.data(), kSearchMaxDevices, target), -1);
    // The pause gives any request that might have been sent time to reach the device before the
    // check that none was.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(device.requests().empty());
}

TEST_F(DeviceSearchTest, a_cancelled_search_ends_before_its_wait) {
    // The scale of 100 stretches the search's wait far beyond the canceller's 50 ms, so a return
    // of 0 here comes from the flag and not from the wait running out.
    platform::setTimeScale(100.0);  // a wait of five minutes: only the cancel can end it
    LoopbackDevice silent({});
    std::atomic<bool> cancel{false};
    std::vector<__SearchDevInfo> records(kSearchMaxDevices);
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    EXPECT_EQ(SearchDevices(records.data(), kSearchMaxDevices, silent.target(), &cancel), 0);
    canceller.join();
}

TEST(DeviceSearchRecords, sort_by_the_four_numbers_of_the_address) {
    std::vector<__SearchDevInfo> r = {record("10.0.0.10"), record("9.255.0.1"), record("10.0.0.9"),
                                      record(" 10.0.0"), record("10.0.0.1.99")};
    SortSearchRecords(r.data(), static_cast<int>(r.size()));
    std::vector<std::string> order;
    for (const auto& x : r) order.push_back(x.IpText());
    EXPECT_EQ(order, (std::vector<std::string>{"9.255.0.1", " 10.0.0", "10.0.0.1.99", "10.0.0.9",
                                               "10.0.0.10"}));
}

TEST(DeviceSearchRecords, a_repeated_ip_field_lists_only_its_first_record) {
    {
        // Duplicates are found by comparing the raw IP field bytes, so two identical records give
        // one row.
        std::vector<__SearchDevInfo> r = {record("10.0.0.5"), record("10.0.0.5")};
        EXPECT_EQ(ListSearchResults(r.data(), 2).size(), 1u);
    }
    {
        // The first in sorted order lacks the tag: neither is listed.
        std::vector<__SearchDevInfo> r = {record("10.0.0.5", 0), record("10.0.0.5")};
        // The duplicate check drops the second record even though the first one was not listed.
        EXPECT_TRUE(ListSearchResults(r.data(), 2).empty());
    }
    {
        // Equal while sorting, different byte for byte: both are listed.
        std::vector<__SearchDevInfo> r = {record("192.168.1.5"), record("192.168.001.5")};
        SortSearchRecords(r.data(), 2);
        const auto rows = ListSearchResults(r.data(), 2);
        ASSERT_EQ(rows.size(), 2u);
        // The row order matches the order of construction, so the sort keeps equal keys stable.
        EXPECT_EQ(rows[0].ip, L"192.168.1.5");  // equal keys never trade places
    }
}

TEST(DeviceSearchAddress, comes_from_the_ini_and_falls_back_to_the_broadcast_address) {
    testsupport::TempDir dir;
    const auto ini = dir.path() / "languageVELMO.ini";
    const std::wstring path = *Utf8ToWide(ini.string());
    // The ini file does not exist yet, so the broadcast address is returned.
    EXPECT_EQ(ReadSearchAddress(path), kSearchBroadcastAddress);
    // Each temporary ofstream truncates the file and closes it at the end of the statement, so the
    // next read sees only the new contents.
    std::ofstream(ini) << "[SVRCONFIG]\nSEARCHADDR=127.0.0.1\n";
    EXPECT_EQ(ReadSearchAddress(path), "127.0.0.1");
    std::ofstream(ini) << "[SVRCONFIG]\nSEARCHADDR=example.com\n";
    // A host name is not a dotted address, so it falls back to the broadcast address like a
    // missing file does.
    EXPECT_EQ(ReadSearchAddress(path), kSearchBroadcastAddress);
}

}  // namespace

// The device list file as the player reads it: bytes checked against offsets written down by
// hand, then read back by the player's own reader.
#include "player/core/device_list.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "oxa/device_list_file.h"
#include "oxa/tests/client_suite.h"
#include "platform/fs/fs.h"

namespace {

std::vector<oxa::DeviceRecord> twoDevices() {
    oxa::DeviceRecord front;
    front.ip = "127.0.0.1";
    front.name = "Front door";
    oxa::DeviceRecord store;
    store.ip = "127.0.0.2";
    store.name = "Склад";
    return {front, store};
}

// The file for twoDevices(): everything zero but these bytes.
std::string goldenBytes() {
    std::string bytes(28 + 2 * 272, '\0');
    const std::map<std::size_t, std::string> set = {
        {0, "DHDR"},
        {20, "\x02"},                                                  // count of device records
        {28 + 12, "127.0.0.1"},                                        // first record: key
        {28 + 204, "Front door"},                                      //   name
        {28 + 272 + 12, "127.0.0.2"},                                  // second record: key
        {28 + 272 + 204, "\xD0\xA1\xD0\xBA\xD0\xBB\xD0\xB0\xD0\xB4"},  //   name, UTF-8
    };
    for (const auto& [offset, text] : set) bytes.replace(offset, text.size(), text);
    return bytes;
}

TEST(DeviceListFile, two_devices_give_the_exact_bytes_the_player_reads) {
    EXPECT_EQ(oxa::EncodeDeviceList(twoDevices()), goldenBytes());

    oxatest::ClientSuite suite;
    oxa::Failure failure;
    ASSERT_TRUE(oxa::WriteDeviceList(suite.files().deviceList(), twoDevices(), failure));
    EXPECT_EQ(platform::readFile(suite.files().deviceList().string()), goldenBytes());

    DeviceMap read;
    ASSERT_TRUE(ReadDeviceList(*Utf8ToWide(suite.files().deviceList().string()), read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at(L"127.0.0.1").szName, L"Front door");
    EXPECT_EQ(read.at(L"127.0.0.2").szName, L"Склад");
}

TEST(DeviceListFile, no_devices_give_a_header_the_player_reads_as_empty) {
    const std::string bytes = oxa::EncodeDeviceList({});
    EXPECT_EQ(bytes, goldenBytes().substr(0, 28).replace(20, 1, 1, '\0'));
    oxatest::ClientSuite suite;
    oxa::Failure failure;
    ASSERT_TRUE(oxa::WriteDeviceList(suite.files().deviceList(), {}, failure));
    DeviceMap read;
    EXPECT_TRUE(ReadDeviceList(*Utf8ToWide(suite.files().deviceList().string()), read));
    EXPECT_TRUE(read.empty());
}

TEST(DeviceListFile, a_name_longer_than_its_field_is_cut_between_characters) {
    oxa::DeviceRecord d;
    d.ip = "127.0.0.3";
    d.name = WideToUtf8(std::wstring(25, L'門'));  // 75 bytes of UTF-8 for a 68-byte field
    oxatest::ClientSuite suite;
    oxa::Failure failure;
    ASSERT_TRUE(oxa::WriteDeviceList(suite.files().deviceList(), {d}, failure));
    DeviceMap read;
    ASSERT_TRUE(ReadDeviceList(*Utf8ToWide(suite.files().deviceList().string()), read));
    EXPECT_EQ(read.at(L"127.0.0.3").szName, std::wstring(22, L'門'));
}

}  // namespace

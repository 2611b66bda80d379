// Runs with a small time scale, so the library's waits for a silent device end within seconds.
// The device answers the version check before it is asked; on a busy machine its thread may still
// come too late for the shortened wait, and the upgrade is then tried again with a fresh device.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "devmaint/morvex.h"
#include "devmaint/tests/fake_device.h"
#include "devmaint/tests/package_builder.h"
#include "devmaint/tests/protocol_bytes.h"
#include "devmaint/tests/upgrade_watch.h"

namespace fakedev {
namespace {

constexpr std::int32_t kUser = 77;
constexpr std::size_t kInstallSize = 300;
constexpr std::size_t kImageSize = 800;

Script versionAnsweredAtOnce() {
    return {reply(kVersionReply, kAccepted), readBytes(kVersionExchangeSize)};
}

class MorvexSilentDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpgradeWatch::instance().clear();
        package_ =
            dir_.write("update.tar", makeTar({{"Install.xml", patternBytes(kInstallSize, 1)},
                                              {"u-boot.bin.img", patternBytes(kImageSize, 2)}}));
    }

    // The error that ends an upgrade on a device that follows these scripts.
    std::int32_t finalError(const std::vector<Script>& scripts) {
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        std::int32_t started = RQ_NO_REPLY;
        while (started == RQ_NO_REPLY && std::chrono::steady_clock::now() < deadline) {
            FakeDevice device(scripts);
            started =
                RQUpdateBios(device.ip().c_str(), package_.c_str(), &UpgradeWatch::callback, kUser);
            if (started != RQ_SUCCESS) continue;
            const auto records = UpgradeWatch::instance().waitForEnd(kUser);
            EXPECT_EQ(UpgradeWatch::instance().finalCount(kUser), 1);
            return records.empty() ? -100 : records.back().error;
        }
        ADD_FAILURE() << "the upgrade did not start: " << started;
        return -100;
    }

    TempDir dir_;
    std::string package_;
};

TEST_F(MorvexSilentDeviceTest, no_answer_to_the_version_check_gives_8) {
    FakeDevice device({{readBytes(kVersionExchangeSize)}});
    EXPECT_EQ(RQUpdateBios(device.ip().c_str(), package_.c_str(), &UpgradeWatch::callback, kUser),
              RQ_NO_REPLY);
}

TEST_F(MorvexSilentDeviceTest, no_answer_to_the_start_of_an_image_gives_8) {
    EXPECT_EQ(finalError({versionAnsweredAtOnce(), installAccepted(kInstallSize),
                          {readBytes(kBlockSize)}}),
              RQ_NO_REPLY);
}

TEST_F(MorvexSilentDeviceTest, no_answer_after_install_data_gives_11) {
    EXPECT_EQ(
        finalError({versionAnsweredAtOnce(), {readBytes(kInstallInfoPrefixSize + kInstallSize)}}),
        RQ_NO_DATA_RETURN);
}

TEST_F(MorvexSilentDeviceTest, no_answer_after_image_data_gives_11) {
    EXPECT_EQ(finalError({versionAnsweredAtOnce(), installAccepted(kInstallSize),
                          {readBytes(kBlockSize), reply(kImageStartReply, kAccepted)}}),
              RQ_NO_DATA_RETURN);
}

TEST_F(MorvexSilentDeviceTest, connect_that_is_never_accepted_gives_2) {
    // A listener that never accepts and whose queue is full drops further connection requests,
    // so the library's connect waits until its time-out.
    std::string ip;
    const platform::UniqueFd listener = listenOnFreeAddress(ip, 0);
    std::vector<platform::UniqueFd> queued;
    for (int i = 0; i < 4; ++i) {
        auto fd = platform::connectTcp(ip, kMaintenancePort, std::chrono::milliseconds(200));
        if (fd) queued.push_back(std::move(fd));
    }

    EXPECT_EQ(RQRebootDevice(ip.c_str()), -1);
    EXPECT_EQ(RQUpdateBios(ip.c_str(), package_.c_str(), &UpgradeWatch::callback, kUser),
              RQ_CONNECT_FAILED);
}

}  // namespace
}  // namespace fakedev

// Loads and unloads the library at run time, as a host program does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devmaint/morvex.h"
#include "devmaint/tests/fake_device.h"
#include "devmaint/tests/package_builder.h"
#include "devmaint/tests/protocol_bytes.h"
#include "devmaint/tests/upgrade_watch.h"
#include "platform/rqnet/rqnetsdk.h"

namespace fakedev {
namespace {

bool sdkInitialised() { return platform::rqnet::searchDevice(0, 0, 0, 0, 0) == 1; }

bool libraryLoaded() {
    void* handle = ::dlopen(MORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// Loads the library as a host does and starts an upgrade through it: the handle to unload, or
// null (the failure recorded, the library unloaded) when the upgrade did not start.
void* loadAndUpdate(const FakeDevice& device, const std::string& package, std::int32_t user) {
    void* library = ::dlopen(MORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        ADD_FAILURE() << ::dlerror();
        return nullptr;
    }
    auto* update = reinterpret_cast<decltype(&RQUpdateBios)>(::dlsym(library, "RQUpdateBios"));
    const std::int32_t result =
        update ? update(device.ip().c_str(), package.c_str(), &UpgradeWatch::callback, user) : -1;
    if (result != RQ_SUCCESS) {
        ADD_FAILURE() << "RQUpdateBios gave " << result;
        ::dlclose(library);
        return nullptr;
    }
    return library;
}

TEST(MorvexLoadTest, loading_initialises_the_sdk_and_unloading_cleans_it_up) {
    ASSERT_FALSE(sdkInitialised());

    void* library = ::dlopen(MORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    EXPECT_TRUE(sdkInitialised());
    auto* search = reinterpret_cast<decltype(&RQSearchDevice)>(::dlsym(library, "RQSearchDevice"));
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search(1, 2, 3, 4, 5), 0);

    ASSERT_EQ(::dlclose(library), 0);
    EXPECT_FALSE(libraryLoaded());
    EXPECT_FALSE(sdkInitialised());
}

TEST(MorvexLoadTest, unloading_waits_for_the_running_upgrade_to_end) {
    constexpr std::int32_t kUser = 5;
    constexpr auto kHoldBack = std::chrono::milliseconds(300);
    UpgradeWatch::instance().clear();
    TempDir dir;
    const std::vector<Member> members{{"Install.xml", patternBytes(400, 1)}};
    const std::string package = dir.write("update.tar", makeTar(members));
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::vector<Script> scripts = acceptingDevice(members);
    scripts[1].insert(scripts[1].begin() + 1, run([opened] { opened.wait_for(kEventually); }));
    FakeDevice device(scripts);

    void* library = loadAndUpdate(device, package, kUser);
    ASSERT_NE(library, nullptr);
    // The device holds its answer back until after the unload has begun.
    std::thread opener([&] {
        std::this_thread::sleep_for(kHoldBack);
        gate.set_value();
    });

    ASSERT_EQ(::dlclose(library), 0);

    EXPECT_EQ(UpgradeWatch::instance().finalCount(kUser), 1);
    const auto records = UpgradeWatch::instance().waitForEnd(kUser, std::chrono::milliseconds(0));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().error, RQ_SUCCESS);
    EXPECT_FALSE(sdkInitialised());
    opener.join();
}

TEST(MorvexLoadTest, unloading_ends_when_the_package_was_swapped_for_a_fifo) {
    constexpr std::int32_t kUser = 6;
    UpgradeWatch::instance().clear();
    TempDir dir;
    const std::string package =
        dir.write("update.tar", makeTar({{"Install.xml", patternBytes(400, 1)}}));
    // Swapped before the version reply, so the upgrade thread finds a FIFO when it opens the
    // package; with a blocking open it would wait there for a writer, and the unload for it.
    FakeDevice device({{readBytes(kVersionExchangeSize), run([&] {
                            std::filesystem::remove(package);
                            ::mkfifo(package.c_str(), 0600);
                        }),
                        reply(kVersionReply, kAccepted)}});

    void* library = loadAndUpdate(device, package, kUser);
    ASSERT_NE(library, nullptr);
    // Should the thread still be stuck when the deadline passes, a writer lets it go, so the test
    // fails instead of hanging in the unload.
    if (UpgradeWatch::instance().waitForEnd(kUser).empty()) {
        const int writer = ::open(package.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ADD_FAILURE() << "the upgrade thread waited on the package";
        ::dlclose(library);
        if (writer >= 0) ::close(writer);
        return;
    }

    ASSERT_EQ(::dlclose(library), 0);
    EXPECT_FALSE(libraryLoaded());
    const auto records = UpgradeWatch::instance().waitForEnd(kUser, std::chrono::milliseconds(0));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.back().error, RQ_UPDATE_FAILED);
}

}  // namespace
}  // namespace fakedev

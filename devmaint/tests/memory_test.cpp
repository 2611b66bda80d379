// Runs where allocations over 1 MiB fail, so reading a larger member runs out of memory.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "devmaint/morvex.h"
#include "devmaint/tests/fake_device.h"
#include "devmaint/tests/package_builder.h"
#include "devmaint/tests/protocol_bytes.h"
#include "devmaint/tests/upgrade_watch.h"

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's __SANITIZE_ADDRESS__ or Clang's address_sanitizer feature; without it the test
// body is skipped.
#define MORVEX_LIMITS_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_LIMITS_ALLOCATIONS 1
#endif
#endif

#if defined(MORVEX_LIMITS_ALLOCATIONS)
// AddressSanitizer reads these options at start-up: allocations above 1 MiB fail, and they return
// null instead of ending the process, so the library can report the failure.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1";
}
#endif

namespace fakedev {
namespace {

TEST(MorvexMemoryTest, member_too_large_for_memory_ends_with_10_and_one_final_callback) {
#if !defined(MORVEX_LIMITS_ALLOCATIONS)
    GTEST_SKIP() << "needs the allocation limit of an AddressSanitizer build";
#else
    constexpr std::int32_t kUser = 3;
    constexpr std::size_t kInstallSize = 100;
    constexpr std::size_t kImageSize = 2 * 1024 * 1024;
    TempDir dir;
    // Written piece by piece: this process may not hold the image in memory either.
    const std::string package = (dir.path() / "update.tar").string();
    {
        std::ofstream out(package, std::ios::binary);
        const Bytes install = makeTar({{"Install.xml", patternBytes(kInstallSize, 1)}});
        // Only the first 1024 bytes: the Install.xml header and its 100 bytes padded to 512. The
        // end blocks are left out so the image header follows directly.
        out.write(reinterpret_cast<const char*>(install.data()), 1024);
        const Bytes header = tarHeader("u-boot.bin.img", kImageSize);
        out.write(reinterpret_cast<const char*>(header.data()),
                  static_cast<std::streamsize>(header.size()));
    }
    // Zero-fills the rest on disk: 1024 + 512 for the image header + 2 MiB of image data + 1024
    // for the two end blocks.
    std::filesystem::resize_file(package, 1024 + 512 + kImageSize + 1024);
    UpgradeWatch::instance().clear();
    // No script for the image, so a third connection would only be read.
    FakeDevice device({versionAccepted(), installAccepted(kInstallSize)});

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), package.c_str(), &UpgradeWatch::callback, kUser),
              RQ_SUCCESS);

    const auto records = UpgradeWatch::instance().waitForEnd(kUser);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().sent, -1);
    EXPECT_EQ(records.back().error, RQ_UPDATE_FAILED);
    EXPECT_EQ(UpgradeWatch::instance().finalCount(kUser), 1);
    // The image never reached the device.
    EXPECT_EQ(device.waitForConnections(2).size(), 2u);
    // Exactly two accepted connections, version and install, show that no connection was opened
    // for the image.
    EXPECT_EQ(device.accepted(), 2u);
#endif
}

}  // namespace
}  // namespace fakedev

/*
 * Checks how RQUpdateBios treats the package file. Damaged archives are made by patching bytes of
 * a good one. Each must return RQ_ANALYSE_FILE_FAILED, print a line naming the path, and leave the
 * fake device untouched. A missing path and paths that are a FIFO or a folder must also be refused
 * at once, the FIFO case run on a separate thread so a blocked open cannot hang the test. A
 * lenient but valid archive must be accepted and sent.
 */
#include <chrono>
#include <cstdint>
#include <cstring>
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

// Offsets inside a header as tarHeader writes it: the 12-byte size field and the ustar magic.
constexpr std::size_t kSizeFieldOffset = 124;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kHeader = 512;

Bytes goodPackage() {
    return makeTar(
        {{"Install.xml", patternBytes(300, 1)}, {"u-boot.bin.img", patternBytes(900, 2)}});
}

// The second member's header starts after the first member's header and its padded data.
constexpr std::size_t kSecondHeader = kHeader + 512;

// A named damaged package and the printf format of the line it must make the library print, with
// %s standing for the package path.
struct BadPackage {
    const char* name;
    Bytes bytes;
    const char* message;  // printed after "<path>"-bearing prefix
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadPackage& c, std::ostream* os) { *os << c.name; }

std::vector<BadPackage> badPackages() {
    std::vector<BadPackage> cases;
    // The digit before "updatefile" tells these cases apart: zero and 100 bytes expect 1, a
    // 2048-byte text file expects 2.
    cases.push_back({"zero_bytes", {}, "1updatefile %s is not tar\n"});
    cases.push_back({"shorter_than_a_header", Bytes(100, 'x'), "1updatefile %s is not tar\n"});
    cases.push_back({"text_file", Bytes(2048, 'x'), "2updatefile %s is not tar\n"});
    {
        Bytes b = goodPackage();
        // Five bytes go over the magic at 1024 + 257, so the second header no longer reads
        // "ustar". The first member's 300 bytes pad to 512, which puts that header at 1024.
        std::memcpy(b.data() + kSecondHeader + kMagicOffset, "gnutar", 5);
        cases.push_back({"second_member_without_magic", b, "2updatefile %s is not tar\n"});
    }
    // Two zero blocks alone: an archive that ends before any member.
    cases.push_back({"no_member", Bytes(1024, 0), "updatefile %s has no file\n"});
    cases.push_back(
        {"first_member_not_install_xml",
         makeTar({{"u-boot.bin.img", patternBytes(10, 1)}, {"Install.xml", patternBytes(10, 2)}}),
         "updatefile %s first file is not\n"});
    {
        // Install.xml plus 11 more members makes twelve, one over the limit named in the message.
        std::vector<Member> twelve{{"Install.xml", patternBytes(10, 0)}};
        for (int i = 1; i < 12; ++i)
            twelve.push_back({"p" + std::to_string(i), patternBytes(5, i)});
        cases.push_back(
            {"twelve_members", makeTar(twelve), "updatefile %s has more than 11 files\n"});
    }
    {
        // The header claims more data than the file holds.
        Bytes b = tarHeader("Install.xml", 5000);
        // A 512-byte header and 1024 zero bytes make 1536 bytes in all, while the claimed data
        // alone needs 5000.
        b.resize(b.size() + 1024, 0);
        cases.push_back({"size_past_end", b, "updatefile %s file 0 runs past the end\n"});
    }
    const char* badSizes[][2] = {{"size_with_letter", "0000000012x"},
                                 {"size_with_digit_8", "00000000018"},
                                 {"size_empty", ""},
                                 {"size_without_end", "000000000012"}};
    // Each text replaces the first member's size field. The field is zeroed first, so shorter
    // texts end in a NUL. The 12-digit text fills all 12 bytes with no end, and 8 is no octal
    // digit.
    for (const auto& [name, field] : badSizes) {
        Bytes b = goodPackage();
        std::memset(b.data() + kSizeFieldOffset, 0, 12);
        std::memcpy(b.data() + kSizeFieldOffset, field, std::strlen(field));
        cases.push_back({name, b, "updatefile %s file 0 has a bad size\n"});
    }
    {
        Bytes b = goodPackage();
        b[kSizeFieldOffset] = 0x80;  // the base-256 form some tar programs write for huge sizes
        cases.push_back({"size_in_base_256", b, "updatefile %s file 0 has a bad size\n"});
    }
    return cases;
}

class MorvexBadPackageTest : public ::testing::TestWithParam<BadPackage> {
protected:
    TempDir dir_;
};

// Fills the case's format with the path; anything past 1023 characters is cut off.
std::string expectedMessage(const char* format, const std::string& path) {
    char text[1024];
    std::snprintf(text, sizeof(text), format, path.c_str());
    return text;
}

TEST_P(MorvexBadPackageTest, gives_3_with_its_message_without_contacting_the_device) {
    const BadPackage& c = GetParam();
    // Answers the version check should the library connect, so any contact shows up in the checks
    // below.
    FakeDevice device({versionAccepted()});
    const std::string path = dir_.write("update.tar", c.bytes);

    ::testing::internal::CaptureStdout();
    const std::int32_t returned =
        RQUpdateBios(device.ip().c_str(), path.c_str(), &UpgradeWatch::callback, 1);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(returned, RQ_ANALYSE_FILE_FAILED);
    EXPECT_NE(printed.find(expectedMessage(c.message, path)), std::string::npos) << printed;
    // No connection ends within 200 ms and none was ever accepted, so the library refused before
    // connecting.
    EXPECT_TRUE(device.waitForConnections(1, std::chrono::milliseconds(200)).empty());
    EXPECT_EQ(device.accepted(), 0u);
}

// Names each instance after its case, so listings show names such as zero_bytes instead of bytes.
INSTANTIATE_TEST_SUITE_P(Packages, MorvexBadPackageTest, ::testing::ValuesIn(badPackages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MorvexPackageTest, missing_package_gives_3_with_the_open_message) {
    const std::string path = "/nonexistent/" + std::string(247, 'p');  // exactly 260 characters
    ASSERT_EQ(path.size(), 260u);

    ::testing::internal::CaptureStdout();
    // The expected output is the open message alone, so neither a device nor a callback is set up.
    const std::int32_t returned = RQUpdateBios("127.0.2.1", path.c_str(), nullptr, 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(returned, RQ_ANALYSE_FILE_FAILED);
    EXPECT_EQ(printed, "open " + path + " is error\n");
}

TEST(MorvexPackageTest, a_path_that_is_no_regular_file_gives_3_at_once) {
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path&);
    };
    const Case cases[] = {
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path path = dir.path() / "update.tar";
        // An ASSERT inside the FIFO maker ends only that lambda, not the test.
        c.make(path);

        ::testing::internal::CaptureStdout();
        // A blocking open of a FIFO would wait here for a writer that never comes.
        auto returned = std::async(std::launch::async, [&] {
            return RQUpdateBios("127.0.2.1", path.c_str(), nullptr, 0);
        });
        if (returned.wait_for(kEventually) != std::future_status::ready) {
            // Lets a reader stuck in its open go, so the test fails instead of hanging.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // Waits for the call the writer released before moving on.
            returned.wait();
            if (writer >= 0) ::close(writer);
            ::testing::internal::GetCapturedStdout();
            FAIL() << "RQUpdateBios waited on the package";
        }
        EXPECT_EQ(returned.get(), RQ_ANALYSE_FILE_FAILED);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "updatefile " + path.string() + " is not a regular file\n");
    }
}

TEST(MorvexPackageTest, archive_without_end_blocks_and_size_ended_by_space_is_taken) {
    TempDir dir;
    const Bytes data = patternBytes(300, 1);
    // Header for 300 bytes whose size field's last byte, the NUL after the 11 digits, is then set
    // to a space. Header and data are padded to 1024 with no end blocks.
    Bytes package = tarHeader("Install.xml", data.size());
    package[kSizeFieldOffset + 11] = ' ';
    package.insert(package.end(), data.begin(), data.end());
    package.resize(1024, 0);  // padding only, no end blocks
    // Scripts for the version check and for Install.xml, so two connections are expected.
    FakeDevice device(acceptingDevice({{"Install.xml", data}}));
    UpgradeWatch::instance().clear();

    ASSERT_EQ(RQUpdateBios(device.ip().c_str(), dir.write("update.tar", package).c_str(),
                           &UpgradeWatch::callback, 9),
              RQ_SUCCESS);

    EXPECT_EQ(UpgradeWatch::instance().waitForEnd(9).back().error, RQ_SUCCESS);
    const auto connections = device.waitForConnections(2);
    ASSERT_EQ(connections.size(), 2u);
    // The second connection carries the whole Install.xml exchange, so the space-ended size was
    // read as 300.
    EXPECT_EQ(connections[1].received, installInfoExchange(data));
}

}  // namespace
}  // namespace fakedev

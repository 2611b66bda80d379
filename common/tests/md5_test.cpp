/*
 * Checks CMD5 against the RFC 1321 test suite, padding lengths around the block boundary, and many
 * ways of splitting one input across Update calls. It also covers a bit count carried past 2^32
 * bits and the behaviour before and after Finalize.
 */
#include "common/md5.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string digestOf(std::string_view text) {
    CMD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(text.data()),
               static_cast<std::uint32_t>(text.size()));
    return md5.Finalize().HexDigest();
}

// Bytes that differ from block to block, so a block hashed twice or skipped changes the digest.
std::vector<unsigned char> pattern(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return bytes;
}

std::string digestInChunks(const std::vector<unsigned char>& bytes, std::size_t chunk) {
    CMD5 md5;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // The last call takes what remains, which is shorter than chunk when the size is not a
        // multiple of it.
        const std::size_t n = std::min(chunk, bytes.size() - at);
        md5.Update(bytes.data() + at, static_cast<std::uint32_t>(n));
    }
    return md5.Finalize().HexDigest();
}

struct Vector {
    std::string_view message;
    std::string_view digest;
};

TEST(Md5, meets_the_rfc1321_test_suite) {
    const Vector vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Vector& v : vectors) EXPECT_EQ(digestOf(v.message), v.digest) << v.message;
}

TEST(Md5, pads_across_the_block_boundary_at_lengths_55_to_64) {
    const struct {
        std::size_t length;
        std::string_view digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    // At 55 bytes, the padding byte and the 8 length bytes fit in one block. At 56 and above,
    // padding spills into a second block, and 64 adds a whole padding block of its own.
    for (const auto& c : cases)
        EXPECT_EQ(digestOf(std::string(c.length, 'a')), c.digest) << c.length;
}

TEST(Md5, gives_the_same_digest_for_every_split_of_the_input) {
    constexpr std::string_view kExpected = "c0aa77b954d5c7f2ca390fcfcc2f4b6b";
    // 3 × 524288 is a multiple of 64, so the 77 extra bytes leave one full block plus a 13-byte
    // tail.
    const std::vector<unsigned char> bytes = pattern(3 * 524288 + 77);
    // Chunks of 63 and 65 put block boundaries inside Update calls. 524288 is the size the stamp
    // digest reads at a time.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                              std::size_t{524288}, bytes.size()}) {
        EXPECT_EQ(digestInChunks(bytes, chunk), kExpected) << "chunk " << chunk;
    }

    // 63 then 1: the first call leaves a nearly full buffer that the second completes.
    CMD5 md5;
    md5.Update(bytes.data(), 63);
    md5.Update(bytes.data() + 63, 1);
    md5.Update(bytes.data() + 64, static_cast<std::uint32_t>(bytes.size() - 64));
    EXPECT_EQ(md5.Finalize().HexDigest(), kExpected);
}

// 512 MiB is 2^32 bits: the low word of the bit count wraps inside this message.
TEST(Md5, carries_the_bit_count_past_512_mib) {
    const std::vector<unsigned char> zeros(524288, 0);
    // That is 2^29 bytes plus 1000. Each of the first 1024 pieces adds 2^22 bits, so together they
    // wrap the low word to 0 and carry 1; the last 1000 bytes follow.
    constexpr std::uint64_t kLength = 536870912 + 1000;
    CMD5 md5;
    std::uint64_t left = kLength;
    while (left > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, zeros.size()));
        md5.Update(zeros.data(), n);
        left -= n;
    }
    EXPECT_EQ(md5.Finalize().HexDigest(), "b0b9022bf39b2600fd66892a61a628c7");
}

TEST(Md5, has_no_digest_before_finalize) {
    CMD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    // Finalize was never called, so the digest text is empty.
    EXPECT_EQ(md5.HexDigest(), "");
}

TEST(Md5, keeps_the_first_digest_when_finalized_again_or_updated_after) {
    CMD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    const std::string first = md5.Finalize().HexDigest();
    // This Update is ignored after Finalize, and the second Finalize returns at once, so the
    // digest stays that of "abc".
    md5.Update(reinterpret_cast<const unsigned char*>("more"), 4);
    EXPECT_EQ(md5.Finalize().HexDigest(), first);
    EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace

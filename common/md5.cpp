/*
 * Computes an MD5 digest incrementally. Update adds the message length to a bit count and runs
 * Transform on each full 64-byte block, copying only partial blocks into m_buffer. Finalize pads
 * through Update, appends the length and stores the chaining words as the digest. Transform mixes
 * one block into m_state through four rounds of 16 steps, built from the step template and F, G, H
 * and I. Once finalized, further Update and Finalize calls change nothing, and HexDigest formats
 * the stored bytes.
 */
#include "common/md5.h"

#include <cstring>

namespace {

// Initial chaining words (RFC 1321, section 3.3).
constexpr std::uint32_t kInitA = 0x67452301;
constexpr std::uint32_t kInitB = 0xefcdab89;
constexpr std::uint32_t kInitC = 0x98badcfe;
constexpr std::uint32_t kInitD = 0x10325476;

// Padding ends where the 8-byte length field starts.
constexpr std::uint32_t kLengthOffset = 56;
// Only the first byte is set here; aggregate initialization zeroes the other 63. Finalize takes
// between 1 and 64 bytes of this array.
constexpr unsigned char kPadding[64] = {0x80};

// n must be between 1 and 31, since a shift by 32 is undefined. Every step passes a value from 4
// to 23.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word from the bytes in little-endian order, whatever the host's byte order.
inline std::uint32_t loadLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void storeLe32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// A bitwise choice: where x has a 1 the result takes y's bit, since z ^ (y ^ z) is y; elsewhere it
// takes z's bit.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// The round function is a template argument, so each step is a direct call that can be inlined.
// Callers rotate the order of the four variables from step to step instead of moving their values.
template <std::uint32_t (*Fn)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t t) {
    a = b + rotl(a + Fn(b, c, d) + x + t, s);
}

}  // namespace

CMD5::CMD5()
    : m_bFinalized(false),
      m_buffer{},
      m_count{0, 0},
      m_state{kInitA, kInitB, kInitC, kInitD},
      m_digest{} {}

void CMD5::Update(const unsigned char* input, std::uint32_t length) {
    if (m_bFinalized || length == 0) return;
    // index is the number of bytes already waiting in m_buffer: the bit count divided by 8, modulo
    // 64.
    std::uint32_t index = (m_count[0] >> 3) % kBlockSize;

    // length << 3 drops the top three bits of length, and length >> 29 adds them to the high word.
    // If the low word ends up smaller than what was added, it wrapped, so one is carried. Example:
    // a length of 2^29 gives bits 0 and adds 1 to the high word.
    const std::uint32_t bits = length << 3;
    m_count[0] += bits;
    if (m_count[0] < bits) ++m_count[1];
    m_count[1] += length >> 29;

    const std::uint32_t room = kBlockSize - index;
    std::uint32_t i = 0;
    // Once the buffer can be filled, it is completed and transformed. Whole blocks are then read
    // straight from input, and only the tail goes to the buffer. Example: index 63 and length 1
    // fill the buffer, transform it and leave it empty.
    if (length >= room) {
        std::memcpy(&m_buffer[index], input, room);
        Transform(m_buffer);
        for (i = room; i + kBlockSize <= length; i += kBlockSize) Transform(&input[i]);
        index = 0;
    }
    std::memcpy(&m_buffer[index], &input[i], length - i);
}

CMD5& CMD5::Finalize() {
    if (m_bFinalized) return *this;

    // The length is captured before padding, because the Update calls below advance the count.
    unsigned char bits[8];
    storeLe32(bits, m_count[0]);
    storeLe32(bits + 4, m_count[1]);

    // The padding brings the buffered bytes to 56 modulo 64, so the 8 length bytes end a block.
    // Index 3 pads 53, index 56 pads a full 64, and index 60 pads 60.
    const std::uint32_t index = (m_count[0] >> 3) % kBlockSize;
    const std::uint32_t padLength =
        index < kLengthOffset ? kLengthOffset - index : kBlockSize + kLengthOffset - index;
    // These calls run before m_bFinalized is set; setting the flag first would make Update ignore
    // them.
    Update(kPadding, padLength);
    Update(bits, sizeof(bits));

    // The digest is the four chaining words, each stored little-endian.
    for (int i = 0; i < 4; ++i) storeLe32(&m_digest[4 * i], m_state[i]);

    std::memset(m_buffer, 0, sizeof(m_buffer));
    m_count[0] = m_count[1] = 0;
    m_bFinalized = true;
    return *this;
}

std::string CMD5::HexDigest() const {
    if (!m_bFinalized) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    // Two characters per byte, high nibble first, so the 16 bytes give 32 characters.
    std::string text(2 * sizeof(m_digest), '\0');
    for (std::size_t i = 0; i < sizeof(m_digest); ++i) {
        text[2 * i] = kHex[m_digest[i] >> 4];
        text[2 * i + 1] = kHex[m_digest[i] & 0x0f];
    }
    return text;
}

// block must hold 64 bytes, either in the caller's input or in m_buffer. The results a to d are
// added back into m_state, so each block's effect depends on all earlier blocks.
void CMD5::Transform(const unsigned char* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(&block[4 * i]);

    std::uint32_t a = m_state[0];
    std::uint32_t b = m_state[1];
    std::uint32_t c = m_state[2];
    std::uint32_t d = m_state[3];

    // Round 1
    step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
    step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
    step<F>(c, d, a, b, x[2], 17, 0x242070db);
    step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
    step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
    step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
    step<F>(c, d, a, b, x[6], 17, 0xa8304613);
    step<F>(b, c, d, a, x[7], 22, 0xfd469501);
    step<F>(a, b, c, d, x[8], 7, 0x698098d8);
    step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
    step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
    step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
    step<F>(a, b, c, d, x[12], 7, 0x6b901122);
    step<F>(d, a, b, c, x[13], 12, 0xfd987193);
    step<F>(c, d, a, b, x[14], 17, 0xa679438e);
    step<F>(b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
    step<G>(d, a, b, c, x[6], 9, 0xc040b340);
    step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
    step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
    step<G>(d, a, b, c, x[10], 9, 0x02441453);
    step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
    step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
    step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
    step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
    step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
    step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
    step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
    step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
    step<H>(d, a, b, c, x[8], 11, 0x8771f681);
    step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
    step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
    step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
    step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
    step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
    step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
    step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
    step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
    step<H>(b, c, d, a, x[6], 23, 0x04881d05);
    step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
    step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
    step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
    step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    step<I>(a, b, c, d, x[0], 6, 0xf4292244);
    step<I>(d, a, b, c, x[7], 10, 0x432aff97);
    step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
    step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
    step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
    step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
    step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
    step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
    step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    step<I>(c, d, a, b, x[6], 15, 0xa3014314);
    step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
    step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
    step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
    step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

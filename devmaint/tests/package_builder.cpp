/*
 * Builds ustar archives in memory for the tests. tarHeader fills one 512-byte header block.
 * makeTar follows each header with its member's data, padded to a whole block, and ends the
 * archive with two zero blocks. TempDir::write stores such bytes in a file.
 */
#include "devmaint/tests/package_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fakedev {
namespace {

constexpr std::size_t kBlock = 512;

// Copies no terminator; the zero-filled header block supplies one after each text.
void putText(Bytes& header, std::size_t offset, const std::string& text) {
    std::memcpy(header.data() + offset, text.data(), text.size());
}

std::string octal(std::size_t value, int digits) {
    char text[32];
    // Zero-padded to the given width: octal(300, 11) gives "00000000454".
    std::snprintf(text, sizeof(text), "%0*zo", digits, value);
    return text;
}

}  // namespace

Bytes patternBytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The i >> 8 term shifts each 256-byte run by one, so runs differ; seed 1 gives 7, 38, 69
        // for the first three bytes.
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

Bytes tarHeader(const std::string& name, std::size_t size) {
    Bytes header(kBlock, 0);
    putText(header, 0, name.substr(0, 100));
    putText(header, 100, "0000644");
    putText(header, 108, "0000000");
    putText(header, 116, "0000000");
    putText(header, 124, octal(size, 11));
    putText(header, 136, "00000000000");
    header[156] = '0';
    putText(header, 257, "ustar");
    putText(header, 263, "00");
    // The checksum is summed with its own field counted as eight spaces, then written as six octal
    // digits, a NUL, and the space left in byte 155.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const std::uint8_t b : header) sum += b;
    putText(header, 148, octal(sum, 6));
    header[154] = 0;
    return header;
}

Bytes makeTar(const std::vector<Member>& members) {
    Bytes tar;
    for (const Member& m : members) {
        const Bytes header = tarHeader(m.name, m.data.size());
        tar.insert(tar.end(), header.begin(), header.end());
        tar.insert(tar.end(), m.data.begin(), m.data.end());
        // Rounds up to a whole block: a 300-byte member ends at 812 and is padded to 1024.
        tar.resize((tar.size() + kBlock - 1) / kBlock * kBlock, 0);
    }
    tar.resize(tar.size() + 2 * kBlock, 0);
    return tar;
}

std::string TempDir::write(const std::string& name, const Bytes& bytes) const {
    const auto file = path() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file.string();
}

}  // namespace fakedev

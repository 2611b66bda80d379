// Update packages for the tests: ustar archives as the device tools write them, and the
// damaged forms the library must refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/testsupport/temp_dir.h"

namespace fakedev {

using Bytes = std::vector<std::uint8_t>;

struct Member {
    std::string name;
    Bytes data;
};

// Bytes that differ from member to member and from offset to offset.
Bytes patternBytes(std::size_t size, std::uint8_t seed);

// A ustar header block for the member (name, mode, size, checksum, magic).
Bytes tarHeader(const std::string& name, std::size_t size);
// Headers, data padded to 512 bytes and the two zero blocks that end an archive.
Bytes makeTar(const std::vector<Member>& members);

// A folder of its own for one test, removed with everything in it.
class TempDir : public testsupport::TempDir {
public:
    // Writes the bytes to a file in the folder and returns its path.
    std::string write(const std::string& name, const Bytes& bytes) const;
};

}  // namespace fakedev

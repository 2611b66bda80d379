// Whether the stamp service has stamped a recording yet, looked at without reading the whole file
// (tests ask it again and again while they wait).
#pragma once

#include <filesystem>
#include <fstream>

#include "common/stamp.h"

namespace testsupport {

inline bool stamped(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char first = '\0';
    return in.seekg(kStampOffset) && in.get(first) && first != '\0';
}

}  // namespace testsupport

// Whether the stamp service has stamped a recording yet, looked at without reading the whole file
// (tests ask it again and again while they wait); and the stamp it should hold, computed by
// programs that share no code with the suite.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/stamp.h"

namespace testsupport {

inline bool stamped(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char first = '\0';
    return in.seekg(kStampOffset) && in.get(first) && first != '\0';
}

// md5sum of the file's bytes after the header area, by tail and md5sum.
inline std::string md5sumAfterHeader(const std::filesystem::path& path) {
    const std::string command =
        "tail -c +" + std::to_string(kStampedFrom + 1) + " '" + path.string() + "' | md5sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char line[128] = {};
    const bool ok = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    return ok ? std::string(line, kStampSize) : std::string();
}

}  // namespace testsupport

// The recordings below a folder, as the end-to-end tests look for them while a server writes and
// removes folders under their walk.
#pragma once

#include <filesystem>
#include <set>
#include <system_error>

namespace testsupport {

// Every .avi file below tree; a folder that goes away during the walk ends it, never throws.
inline std::set<std::filesystem::path> recordings(const std::filesystem::path& tree) {
    std::set<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".avi") files.insert(it->path());
    }
    return files;
}

}  // namespace testsupport

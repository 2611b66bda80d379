// The server database the build delivers (data/), copied for a test that works on it.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A copy of the built database in the folder; its path.
std::filesystem::path copyDatabase(const std::filesystem::path& folder,
                                   const std::string& name = "Quillon.db");

}  // namespace testsupport

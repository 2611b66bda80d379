// The suite as a user installs it: this build installed (cmake --install) into a folder of the
// test's own, for the end-to-end tests that run the installed programs. The test target names
// CMAKE_PROGRAM and BUILD_DIR.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace oxatest {

// True when the install went well; its output goes to the log.
inline bool installSuite(const std::filesystem::path& prefix, const std::filesystem::path& log) {
    const std::string command = "\"" CMAKE_PROGRAM "\" --install \"" BUILD_DIR "\" --prefix \"" +
                                prefix.string() + "\" >\"" + log.string() + "\" 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace oxatest

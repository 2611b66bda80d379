// The folders the service may write into: a stamp request names a file, and the port has no
// authentication, so only files below these folders are ever opened for writing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The real paths (every link resolved) of the folders that exist now, in this order: the
// RecordFiles folder of each mapped drive, the backup, record and alarm folders of the suite's
// local configuration database (config/db/oxa.db, table t_LocalConfig), and the folders of
// section STAMPROOTS of the settings file.
std::vector<std::string> RecordingRoots(const std::string& settingsPath);

// True when realPath (already resolved) lies below one of the roots.
bool IsInsideRoots(std::string_view realPath, const std::vector<std::string>& roots);

// The root realPath lies below, the deepest when roots nest; none when it lies below none.
std::optional<std::string> RootOf(std::string_view realPath, const std::vector<std::string>& roots);

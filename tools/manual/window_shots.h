// Pictures of the server's windows for the user manuals, taken from the real window classes on a
// throw-away suite folder, so the manuals always show the windows as they are built.
#pragma once

#include <filesystem>
#include <string>

namespace manual {

struct ShotSetup {
    std::wstring language;           // a name of the server's pack list, such as L"Chinese"
    std::filesystem::path packDir;   // the server's language packs and pack list
    std::filesystem::path database;  // the delivered server database, copied into the suite
    std::filesystem::path workDir;   // the throw-away suite is made here (emptied first)
    std::filesystem::path outDir;    // one PNG per window: main.png, config.png, ...
};

// Writes main.png, config.png, modify.png, logsearch.png and about.png. False, with a line on
// standard error, when a window could not be made or a picture not written.
bool TakeWindowShots(const ShotSetup& setup);

}  // namespace manual

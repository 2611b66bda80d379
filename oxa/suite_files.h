// Where the client finds the other programs' files: everything hangs off the suite folder
// (platform::suiteDir, the parent of the client's own folder in an installed suite).
#pragma once

#include <filesystem>

namespace oxa {

struct SuiteFiles {
    std::filesystem::path root;

    std::filesystem::path serverDb() const { return root / "VELMO" / "db" / "Quillon.db"; }
    // The server's language list also carries its control port (SVRPORT) and address.
    std::filesystem::path serverIni() const {
        return root / "VELMO" / "lang" / "languageVELMO.ini";
    }
    // Held (flock) by the running server.
    std::filesystem::path serverLock() const { return root / "VELMO" / "Tessly.lock"; }
    std::filesystem::path localConfigDb() const { return root / "config" / "db" / "oxa.db"; }
    std::filesystem::path deviceList() const { return root / "config" / "rgn_dev.bin"; }
    std::filesystem::path stampProgram() const { return root / "Sumrook" / "Sumrook"; }
    std::filesystem::path stampIni() const { return root / "Sumrook" / "config" / "language.ini"; }
};

// The suite this client belongs to.
SuiteFiles CurrentSuite();

}  // namespace oxa

// Where the client finds the other programs' files: everything hangs off the suite folder
// (platform::suiteDir, the parent of the client's own folder in an installed suite).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "oxa/failure.h"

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

// Where a program of the suite listens, as it publishes it in its settings file.
struct Endpoint {
    std::string host;
    int port = 0;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// The port of portKey and the address of bindKey in the section; loopback when the program
// listens on every address or names none.
Endpoint ReadEndpoint(const std::filesystem::path& ini, std::wstring_view section,
                      std::wstring_view portKey, int defaultPort, std::wstring_view bindKey);

// Connects, writes the bytes and closes: the one-way requests of the suite's ports. A failure
// names the peer (such as "the stamp service") and carries exitCode.
bool SendOnce(const Endpoint& to, std::string_view bytes, const std::string& peer, int exitCode,
              Failure& failure);

}  // namespace oxa

// A suite folder of its own for each test: the service's settings, a drive D mapped to a folder
// with a recording day, and helpers for the files the tests stamp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/testsupport/stamped.h"
#include "tools/testsupport/temp_dir.h"

namespace stamptest {

namespace fs = std::filesystem;

inline constexpr char kDayFolder[] = "RecordFiles/20150131/IP_10.0.0.5-CH_00";
inline constexpr char kDayFolderWindows[] = "D:\\RecordFiles\\20150131\\IP_10.0.0.5-CH_00\\";

class TempSuite {
public:
    TempSuite();

    const fs::path& root() const { return dir_.path(); }
    fs::path suite() const { return root() / "suite"; }
    fs::path programDir() const { return suite() / "Sumrook"; }
    fs::path settings() const { return programDir() / "config" / "language.ini"; }
    fs::path driveD() const { return root() / "drive_d"; }
    fs::path dayFolder() const { return driveD() / kDayFolder; }
    // A folder that no setting names.
    fs::path elsewhere() const { return root() / "elsewhere"; }

    void setSetting(const wchar_t* section, const wchar_t* key, const std::wstring& value) const;
    // Writes config/db/oxa.db with one t_LocalConfig row; a null column when the value is.
    void writeLocalConfig(const char* column, const char* value) const;

private:
    testsupport::TempDir dir_;
};

// Bytes that differ from block to block, with zeros where the stamp goes.
std::string recordingBytes(std::size_t size, unsigned seed = 1);
void writeFile(const fs::path& path, std::string_view bytes);
std::string readFile(const fs::path& path);
// The stamp field of a file: the 32 bytes at the stamp offset.
std::string stampOf(const fs::path& path);
using testsupport::md5sumAfterHeader;

}  // namespace stamptest

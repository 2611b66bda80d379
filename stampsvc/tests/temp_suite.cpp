/*
 * Builds a separate folder tree for each test under a temporary directory and adds file helpers
 * for the stamping tests. The constructor creates the program's config folder, the db folder, a
 * recording day folder under a folder mapped as drive D in drives.ini, and an empty settings file.
 * setSetting and writeLocalConfig rely on those paths already existing.
 */
#include "stampsvc/tests/temp_suite.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/sqlite/cppsqlite3.h"
#include "stampsvc/stamp_writer.h"
#include "tools/testsupport/recording_file.h"

namespace stamptest {

TempSuite::TempSuite() {
    fs::create_directories(programDir() / "config");
    fs::create_directories(suite() / "config" / "db");
    fs::create_directories(dayFolder());
    fs::create_directories(elsewhere());
    writeFile(driveD() / ".drive", "");
    writeFile(suite() / "config" / "drives.ini", "[Drives]\nD=" + driveD().string() + "\n");
    writeFile(settings(), "");
}

void TempSuite::setSetting(const wchar_t* section, const wchar_t* key,
                           const std::wstring& value) const {
    // The settings path is converted to wide text and dereferenced without a check, so the
    // temporary path must be valid UTF-8.
    platform::iniWriteString(*Utf8ToWide(settings().string()), section, key, value);
}

void TempSuite::writeLocalConfig(const char* column, const char* value) const {
    CppSQLite3DB db;
    db.open((suite() / "config" / "db" / "oxa.db").c_str());
    // The table is created without an existence check, so this can be called only once per suite.
    db.execDML(
        "create table t_LocalConfig (picfilepath text, backfilepath text, recordfilepath text, "
        "alarmrecordfilepath text)");
    db.execDML("insert into t_LocalConfig values (null, null, null, null)");
    CppSQLite3Statement update =
        db.compileStatement((std::string("update t_LocalConfig set ") + column + " = ?").c_str());
    if (value) {
        update.bind(1, value);
    } else {
        update.bindNull(1);
    }
    update.execDML();
}

std::string recordingBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Each byte is the low 8 bits of i*131 + i/512 + seed; for example i=600 and seed=1 gives
    // 78600+1+1=78602, whose low byte is 10.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9) + seed);
    // Cut back to size so the result is never longer than asked for, whatever the header call
    // returns.
    return testsupport::withRecordingHeader(std::move(bytes)).substr(0, size);
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string stampOf(const fs::path& path) {
    // substr throws std::out_of_range if the file is shorter than kStampOffset.
    return readFile(path).substr(kStampOffset, kStampSize);
}

}  // namespace stamptest

// The suite's local configuration database config/db/oxa.db: table t_LocalConfig, one row naming
// the folders of backups, pictures, manual recordings and alarm recordings (Windows form, ending
// with a backslash), which the player searches and the stamp service may stamp in.
#pragma once

#include <optional>
#include <string>

#include "oxa/failure.h"
#include "oxa/suite_files.h"

namespace oxa {

struct LocalFolders {
    std::wstring back;    // backfilepath
    std::wstring pic;     // picfilepath
    std::wstring record;  // recordfilepath
    std::wstring alarm;   // alarmrecordfilepath
};

// The folders under OXA\ on the drive, such as D:\OXA\Record\.
LocalFolders FoldersOnDrive(wchar_t letter);

// Creates oxa.db with its one row for the first recording drive, the folders it names, and the
// device list file from the server database (empty without one). Never replaces an oxa.db.
bool InitLocalConfig(const SuiteFiles& suite, std::string& report, Failure& failure);

// The native folder of manual recordings named by oxa.db.
std::optional<std::string> RecordFolder(const SuiteFiles& suite, Failure& failure);

}  // namespace oxa

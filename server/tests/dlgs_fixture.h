// What the operator dialogs' tests share: the Qt application, a suite folder with the English
// language pack, a copy of the built database as the server's, the scripted prompt that records
// every message, and a clock standing on a known Wednesday.
#pragma once

#include <QApplication>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/server_db.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/tests/core_test_support.h"
#include "tools/testsupport/temp_suite.h"

namespace dlgstest {

namespace fs = std::filesystem;

inline std::wstring wide(const fs::path& p) { return *Utf8ToWide(p.string()); }

// Wednesday 15 May 2024, 10:20:30.
inline constexpr int kTodayWeekday = 3;

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(QApplication::instance(), nullptr);
        fs::copy(fs::path(SOURCE_DIR) / "data/lang", suite.root() / "VELMO" / "lang");
        CLanguage::GetInstance()->SetLangDir(wide(suite.root() / "VELMO" / "lang") + L"/");
        CLanguage::GetInstance()->LoadLanguage(L"English");
        dbPath = testsupport::copyDatabase(suite.root() / "VELMO");
        ASSERT_TRUE(db.Open(wide(dbPath)));
        theApp.m_pDB = &db;
        theApp.m_bRecording = 0;
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
    }
    void TearDown() override {
        platform::setPrompt(nullptr);
        theApp.m_mapDevice.clear();
        theApp.m_bRecording = 0;
        theApp.m_pDB = nullptr;
        db.Close();
    }

    // What the main window reads of the application at start: the program folder, the flag file,
    // a watchdog that is not there and the default recording settings.
    void useMainWindowState() {
        theApp.m_strAppDir = suite.programDir();
        theApp.m_strFlagIniPath = suite.programDir() + kFlagFileName;
        theApp.m_strProtectPath = suite.programDir() + L"NoWatchdog.exe";
        theApp.m_VideoConfig = {};
    }

    // A second connection to the database file, for reading what the dialogs wrote.
    std::unique_ptr<CppSQLite3DB> raw() {
        auto conn = std::make_unique<CppSQLite3DB>();
        conn->open(dbPath.c_str(), false);
        return conn;
    }

    int count(const char* sql) { return raw()->execScalar(sql); }

    // The messages shown so far, taken: the next call sees only newer ones.
    std::vector<std::wstring> takeMessages() {
        auto all = prompt->texts();
        std::vector<std::wstring> fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    coretest::ClockOverride clock{coretest::at(2024, 5, 15, 10, 20, 30)};
    testsupport::TempSuite suite;
    fs::path dbPath;
    CServerDB db;
    std::shared_ptr<platform::ScriptedPrompt> prompt;
    std::size_t seen = 0;
};

}  // namespace dlgstest

/*
 * Tests the configuration dialog against a temporary suite with drives D and E, English language
 * files, and a database copy attached to theApp.m_pDB. A ScriptedPrompt records every message
 * text, and a fresh CDiskManager enumerates the suite's disks. open builds the dialog the way the
 * main window does: it hands over the disk file path, a copy of the local disks and a
 * calibration-timer callback, then calls OnInitDialog. Tests set widgets, call the click handlers,
 * and check the stored row, theApp's settings in force, LogInfo events, the disk file and the
 * logon-start entry.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/autostart/autostart.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "platform/sqlite/cppsqlite3.h"
#include "server/app_state.h"
#include "server/core/server_db.h"
#include "server/language.h"
#include "server/tests/core_test_support.h"
#include "server/ui/config_dlg.h"
#include "tools/testsupport/temp_suite.h"

namespace {

namespace fs = std::filesystem;

// Converts a path to wide text through its UTF-8 form, for the APIs that take wide paths.
std::wstring wide(const fs::path& p) { return *Utf8ToWide(p.string()); }

class ConfigDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (suite.root() / "xdg").c_str(), 1);
        fs::copy(fs::path(SOURCE_DIR) / "data/lang", suite.root() / "VELMO" / "lang");
        // The language directory is given with a trailing slash. Loading English makes the prompt
        // text and the window title compare against English strings.
        CLanguage::GetInstance()->SetLangDir(wide(suite.root() / "VELMO" / "lang") + L"/");
        CLanguage::GetInstance()->LoadLanguage(L"English");
        dbPath = testsupport::copyDatabase(suite.root() / "VELMO");
        ASSERT_TRUE(db.Open(wide(dbPath)));
        // The dialog reads and writes settings through theApp.m_pDB, so it must point at this
        // test's database.
        theApp.m_pDB = &db;
        prompt = std::make_shared<platform::ScriptedPrompt>();
        platform::setPrompt(prompt);
        theApp.m_VideoConfig = __VideoConfig{};
        // Defaults give a minimum of 2048 MB and calibration position 1. Tests compare against
        // both: 2048 is shown, and position 1 is what the calibration test at 502 changes.
        theApp.m_VideoConfig.remainMinSpace = 2048;
        theApp.m_VideoConfig.nTimeCalibration = 1;
        theApp.m_bOverwrite = 0;
        // The manager singleton is destroyed before GetInstance, so it enumerates this suite's
        // drives, not those of an earlier test.
        CDiskManager::DestroyInstance();
        localCount = CDiskManager::GetInstance()->EnumDisks(localDisks);
    }
    void TearDown() override {
        platform::setPrompt(nullptr);
        // m_pDB is cleared before Close, so the global does not point at a closed database.
        theApp.m_pDB = nullptr;
        db.Close();
        CDiskManager::DestroyInstance();
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // The dialog as the main window opens it, with the local disks handed over.
    std::unique_ptr<CConfigDlg> open() {
        auto dlg = std::make_unique<CConfigDlg>();
        dlg->SetDiskCfgPath(diskCfg);
        const int n = localCount;
        // SetLocalDisks takes ownership of the array, and the test at 454 shows it freed after
        // listing. A copy is therefore made, and localDisks stays usable for each later open.
        auto copy = std::make_unique<__DiskInfo[]>(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) copy[i] = localDisks[static_cast<std::size_t>(i)];
        dlg->SetLocalDisks(std::move(copy), n);
        // Counts calibration-timer resets; a save restarts the timer only when the period changes.
        dlg->SetResetCalibrationTimer([this] { ++timerResets; });
        dlg->OnInitDialog();
        return dlg;
    }

    // Reads the row back from the database; a failed read marks the test failed and returns a
    // default config.
    __VideoConfig stored() {
        __VideoConfig cfg;
        EXPECT_TRUE(db.GetVideoConfig(cfg));
        return cfg;
    }

    // Opens a separate connection and counts LogInfo rows whose content equals the event code
    // written as decimal text.
    int events(int code) {
        CppSQLite3DB raw;
        raw.open(dbPath.c_str(), false);
        auto stmt = raw.compileStatement("select count(*) from LogInfo where Log_Content = ?");
        stmt.bind(1, std::to_string(code));
        return stmt.execQuery().getIntField(0);
    }

    void selectItem(QListWidget* list, const QString& text) {
        // The exact text must match one item, so a label shown twice fails the test rather than
        // picking one.
        const auto items = list->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1);
        list->setCurrentItem(items.front());
    }

    // Two drives, D and E, so the local disk list holds two entries.
    testsupport::TempSuite suite{{'D', 'E'}};
    fs::path dbPath;
    CServerDB db;
    std::shared_ptr<platform::ScriptedPrompt> prompt;
    DiskArray localDisks;
    int localCount = 0;
    // A Windows-style path under the program directory; the test at 520 converts it with
    // toNativePath before touching the file.
    std::wstring diskCfg = suite.programDir() + L"LogFile\\diskCfg.ini";
    int timerResets = 0;
};

TEST_F(ConfigDlgTest, shows_the_settings_in_force_and_the_disks) {
    theApp.m_VideoConfig.IsOver = true;
    theApp.m_VideoConfig.IsAutoRecord = true;
    theApp.m_VideoConfig.switchDiskTime = 2;
    theApp.m_VideoConfig.nStreamType = 1;
    auto dlg = open();
    EXPECT_EQ(dlg->m_edtMinSpace->text(), "2048");
    EXPECT_TRUE(dlg->m_chkOverwrite->isChecked());
    EXPECT_TRUE(dlg->m_chkAutoRecord->isChecked());
    EXPECT_FALSE(dlg->m_chkAutoRun->isChecked());
    // The combos show list positions: switchDiskTime 2 reads "20", nTimeCalibration 1 reads "10"
    // and nStreamType 1 reads "Sub Stream".
    EXPECT_EQ(dlg->m_cmbSwitchTime->currentText(), "20");
    EXPECT_EQ(dlg->m_cmbCalibration->currentText(), "10");
    EXPECT_EQ(dlg->m_cmbFileType->currentText(), "AVI");
    EXPECT_EQ(dlg->m_cmbStreamType->currentText(), "Sub Stream");
    EXPECT_EQ(dlg->windowTitle(), "Config");
    ASSERT_EQ(dlg->m_lstLocalDisk->count(), 2);
    EXPECT_EQ(dlg->m_lstLocalDisk->item(0)->text(), "D:\\");
    EXPECT_EQ(dlg->m_lstRecordDisk->count(), 0);
    EXPECT_FALSE(dlg->m_pLocalDisks);  // the hand-over is freed once listed
}

TEST_F(ConfigDlgTest, a_stored_minimum_below_1024_shows_and_saves_as_1024) {
    // A stored value below the floor is raised to 1024 when shown, and saving it then passes
    // without a prompt.
    theApp.m_VideoConfig.remainMinSpace = 500;
    auto dlg = open();
    EXPECT_EQ(dlg->m_edtMinSpace->text(), "1024");
    dlg->OnBnClickedSave();
    EXPECT_EQ(stored().remainMinSpace, 1024);
    EXPECT_TRUE(prompt->texts().empty());
}

TEST_F(ConfigDlgTest, refuses_a_minimum_below_1024_with_text_20_and_writes_nothing) {
    // Both "1023" and an empty field are refused: one prompt for each attempt, no change to
    // theApp, the stored 1024 kept and no LOG_DISK_CONFIG event.
    for (const char* typed : {"1023", ""}) {
        auto dlg = open();
        dlg->m_edtMinSpace->setText(typed);
        dlg->m_chkOverwrite->setChecked(true);
        dlg->OnBnClickedSave();
        EXPECT_FALSE(theApp.m_VideoConfig.IsOver) << typed;
        EXPECT_EQ(stored().remainMinSpace, 1024) << typed;  // the delivered row
        EXPECT_EQ(events(LOG_DISK_CONFIG), 0) << typed;
    }
    ASSERT_EQ(prompt->texts().size(), 2u);
    EXPECT_EQ(prompt->texts()[0], L"The minimum remaining space can not be less than 1024MB!");
}

TEST_F(ConfigDlgTest, save_writes_the_row_the_settings_in_force_and_event_0) {
    auto dlg = open();
    dlg->m_edtMinSpace->setText("1024");
    dlg->m_chkOverwrite->setChecked(true);
    dlg->m_chkAutoRecord->setChecked(true);
    dlg->m_cmbSwitchTime->setCurrentIndex(0);
    dlg->m_cmbStreamType->setCurrentIndex(1);
    // A save writes the row, applies it to theApp (the overwrite box also sets m_bOverwrite),
    // hands the minimum to CDiskManager and logs one LOG_DISK_CONFIG event.
    dlg->OnBnClickedSave();

    const __VideoConfig cfg = stored();
    EXPECT_EQ(cfg.remainMinSpace, 1024);
    EXPECT_TRUE(cfg.IsOver);
    EXPECT_TRUE(cfg.IsAutoRecord);
    EXPECT_EQ(cfg.switchDiskTime, 0);
    EXPECT_EQ(cfg.nStreamType, 1);
    EXPECT_EQ(theApp.m_VideoConfig.remainMinSpace, 1024);
    EXPECT_EQ(theApp.m_bOverwrite, 1);
    EXPECT_EQ(CDiskManager::GetInstance()->GetMinFreeMB(), 1024);
    EXPECT_EQ(events(LOG_DISK_CONFIG), 1);
    EXPECT_EQ(timerResets, 0);  // the calibration period did not change
}

TEST_F(ConfigDlgTest, a_changed_calibration_period_restarts_the_timer) {
    auto dlg = open();
    // Position 2 differs from the position 1 in force, so the save stores 2 and resets the timer
    // once.
    dlg->m_cmbCalibration->setCurrentIndex(2);
    dlg->OnBnClickedSave();
    EXPECT_EQ(stored().nTimeCalibration, 2);
    EXPECT_EQ(timerResets, 1);
}

TEST_F(ConfigDlgTest, a_list_position_out_of_range_saves_as_minus_one) {
    // Position 7 does not exist, so the combo has no selection (-1), and the save stores that -1
    // as the position.
    theApp.m_VideoConfig.switchDiskTime = 7;
    auto dlg = open();
    EXPECT_EQ(dlg->m_cmbSwitchTime->currentIndex(), -1);
    dlg->OnBnClickedSave();
    EXPECT_EQ(stored().switchDiskTime, -1);
}

TEST_F(ConfigDlgTest, the_disk_buttons_rewrite_the_disk_file_at_once) {
    auto dlg = open();
    const auto file = *platform::toNativePath(diskCfg);
    // With nothing selected, Add writes no file at all.
    dlg->OnBnClickedAdd();  // nothing selected: nothing happens
    EXPECT_FALSE(fs::exists(file));

    selectItem(dlg->m_lstLocalDisk, "E:\\");
    // Add copies E into the record list and rewrites the disk file at once. The file keeps both
    // disks and marks E with flag 1, while the local list keeps its two entries.
    dlg->OnBnClickedAdd();
    ASSERT_EQ(dlg->m_lstRecordDisk->count(), 1);
    EXPECT_EQ(dlg->m_lstRecordDisk->item(0)->text(), "E:\\");
    EXPECT_EQ(dlg->m_lstLocalDisk->count(), 2);  // the local list keeps it
    std::vector<__DiskInfo> onDisk;
    ASSERT_TRUE(CDiskObject::SerializeDiskList(*platform::readFile(file), onDisk));
    ASSERT_EQ(onDisk.size(), 2u);
    EXPECT_EQ(onDisk[1].szRoot, L"E:\\");
    EXPECT_EQ(onDisk[1].nFlag, 1);

    // Cancel keeps what the buttons wrote.
    dlg->reject();
    auto again = open();
    ASSERT_EQ(again->m_lstRecordDisk->count(), 1);
    selectItem(again->m_lstRecordDisk, "E:\\");
    // The reopened dialog reads E from the file, so cancelling did not undo it. Delete leaves E in
    // the file with flag 0 rather than dropping it.
    again->OnBnClickedDelete();
    EXPECT_EQ(again->m_lstRecordDisk->count(), 0);
    ASSERT_TRUE(CDiskObject::SerializeDiskList(*platform::readFile(file), onDisk));
    EXPECT_EQ(onDisk[1].nFlag, 0);
}

TEST_F(ConfigDlgTest, the_logon_start_follows_the_box_even_when_the_save_is_refused) {
    const fs::path entry = platform::autostartEntryPath("Tessly");
    auto dlg = open();
    dlg->m_chkAutoRun->setChecked(true);
    dlg->m_edtMinSpace->setText("1");
    // The minimum of 1 is refused with one prompt, yet the logon-start entry is still created.
    // Unchecking the box and saving a valid 4096 removes the entry and stores IsAutoRun as false.
    dlg->OnBnClickedSave();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(prompt->texts().size(), 1u);

    dlg->m_chkAutoRun->setChecked(false);
    dlg->m_edtMinSpace->setText("4096");
    dlg->OnBnClickedSave();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(stored().IsAutoRun);
}

}  // namespace

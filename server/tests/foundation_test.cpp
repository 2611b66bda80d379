// Language table, diagnostic log, folder creation and the published current disk.
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "server/app_state.h"
#include "server/language.h"
#include "server/text_numbers.h"
#include "server/write_log.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Converts a path to the wide text that the language and log functions take, reading its narrow
// string as UTF-8.
std::wstring wide(const fs::path& p) { return *Utf8ToWide(p.string()); }

TEST(LanguagePack, parses_escapes_line_ends_and_limits) {
    // In the parsed text only backslash-r and backslash-n are escapes. A backslash before any
    // other character, even another backslash, stays as written, so \\n gives a backslash followed
    // by a line feed. The leading UTF-8 byte-order mark does not reach text 0.
    auto texts = ParseLanguagePack(
        "\xEF\xBB\xBF"
        "A\\r\\nB\nback\\slash\\x\n\\\\n\nlast");
    // The table always holds 151 entries, and any line the text lacks is empty.
    ASSERT_EQ(texts.size(), 151u);
    EXPECT_EQ(texts[0], L"A\r\nB");
    EXPECT_EQ(texts[1], L"back\\slash\\x");
    EXPECT_EQ(texts[2], L"\\\n");
    EXPECT_EQ(texts[3], L"");  // a last line without a line feed is not used

    // CR LF line ends give the same table as LF alone.
    EXPECT_EQ(ParseLanguagePack("one\r\ntwo\r\n"), ParseLanguagePack("one\ntwo\n"));

    std::string many;
    // These are 152 lines, t0 to t151, and only the first 151 are kept, so index 150 holds t150
    // and t151 is dropped.
    for (int i = 0; i < 152; ++i) many += "t" + std::to_string(i) + "\n";
    texts = ParseLanguagePack(many);
    EXPECT_EQ(texts.size(), 151u);
    EXPECT_EQ(texts[150], L"t150");

    // An over-long line is cut on a character boundary; the next line keeps its index.
    std::string longLine(4094, 'a');
    longLine += "\xE4\xB8\xAD" + std::string(900, 'b');  // 3-byte char straddles 4095
    // The 4094 a's fill bytes 0 to 4093 and the 3-byte character covers bytes 4094 to 4096. The
    // character is dropped whole along with the b's, which leaves exactly 4094 a's.
    texts = ParseLanguagePack(longLine + "\nnext\n");
    EXPECT_EQ(texts[0], std::wstring(4094, L'a'));
    EXPECT_EQ(texts[1], L"next");

    // An invalid byte becomes U+FFFD, and the rest of the line is kept.
    texts = ParseLanguagePack("bad\xFFtext\nok\n");
    EXPECT_EQ(texts[0], L"bad\uFFFDtext");
    EXPECT_EQ(texts[1], L"ok");
}

class Language : public ::testing::Test {
protected:
    // CLanguage is a single shared instance, so each test points it at its own copy of the shipped
    // packs. The folder is given with a trailing slash.
    void SetUp() override {
        fs::copy(fs::path(SOURCE_DIR) / "data/lang", dir_.path() / "lang");
        lang_ = CLanguage::GetInstance();
        lang_->SetLangDir(wide(dir_.path() / "lang") + L"/");
    }
    // Points the shared instance back at the program's own lang folder, so later tests never read
    // this test's deleted temporary folder.
    void TearDown() override { lang_->SetLangDir(GetModuleDir() + L"lang/"); }

    TempDir dir_;
    CLanguage* lang_ = nullptr;
};

// Each shipped pack must load with its id and fill every one of the kLanguageTextCount texts.
// Portuguese carries the same id as English.
TEST_F(Language, shipped_packs_load_with_their_ids) {
    struct Case {
        const wchar_t* name;
        std::uint16_t id;
        const wchar_t* text0;
    } cases[] = {{L"English", 1033, L"Start"},
                 {L"Chinese", 2052, nullptr},
                 {L"Russian", 1049, nullptr},
                 {L"Portuguese", 1033, nullptr}};
    for (const auto& c : cases) {
        lang_->LoadLanguage(c.name);
        EXPECT_EQ(lang_->m_nLanguageId, c.id) << c.name;
        if (c.text0) {
            EXPECT_EQ(lang_->GetString(0), c.text0);
        }
        for (int i = 0; i < kLanguageTextCount; ++i) {
            EXPECT_FALSE(lang_->GetString(i).empty()) << c.name << " text " << i;
        }
    }
    // Spot checks of the English pack: text 2 has a trailing space, 84 has a full-width
    // exclamation mark, 125 has CR LF pairs, and 151 lies past the table and is empty.
    lang_->LoadLanguage(L"English");
    EXPECT_EQ(lang_->GetString(2), L"Language ");
    EXPECT_EQ(lang_->GetString(84), L"Play failed\uFF01");
    EXPECT_EQ(lang_->GetString(125),
              L"User Name can only have English letters, Numbers \r\n\r\nand symbols composition, "
              L"please enter again!");
    EXPECT_EQ(lang_->GetString(150), L"Stream ID");
    EXPECT_EQ(lang_->GetString(151), L"");
}

// The table of text numbers names the English pack's lines; the two "modify" texts are two.
TEST_F(Language, the_text_table_names_the_packs_lines) {
    lang_->LoadLanguage(L"English");
    const struct {
        int number;
        const wchar_t* text;
    } cases[] = {{kTextStart, L"Start"},
                 {kTextNumber, L"No."},
                 {kTextSunday, L"Sunday"},
                 {kTextPeriodStart, L"Period 1  Start "},
                 {kTextServerTitle, L"VELMO Server"},
                 {kTextModifyDeviceInfo, L"Modify device information"},
                 {kTextModifyDevice, L"Modify Device"},
                 {kTextDeviceNameRefused,
                  L"Device name can only have English letters, Numbers \r\n\r\nand symbols "
                  L"composition, please enter again!"},
                 {kTextConnectionError, L"Connection Error"},
                 {kTextOpenFileFailed, L"Open file failed!"},
                 {kTextStreamId, L"Stream ID"}};
    for (const auto& c : cases) EXPECT_EQ(lang_->GetString(c.number), c.text) << c.number;
}

// A name absent from the pack list loads English. Listed names whose file is empty or missing
// leave text 0 empty.
TEST_F(Language, unknown_name_loads_english_and_bad_names_are_refused) {
    lang_->LoadLanguage(L"Klingon");
    EXPECT_EQ(lang_->GetString(1), L"Stop");
    const std::wstring packList = wide(dir_.path() / "lang/languageVELMO.ini");
    // The entries go into the copied languageVELMO.ini, so the shipped list is never changed.
    platform::iniWriteString(packList, L"LANGUAGE_PACK", L"Evil", L"../../secret.txt");
    platform::iniWriteString(packList, L"LANGUAGE_PACK", L"Empty", L"");
    platform::iniWriteString(packList, L"LANGUAGE_PACK", L"Gone", L"missing.txt");
    std::ofstream(dir_.path() / "secret.txt") << "secret\n";
    // After this entry text 0 is still Start, unlike the Empty and Gone entries below, which leave
    // it empty.
    lang_->LoadLanguage(L"Evil");
    EXPECT_EQ(lang_->GetString(0), L"Start");
    lang_->LoadLanguage(L"Empty");
    EXPECT_EQ(lang_->GetString(0), L"");
    lang_->LoadLanguage(L"Gone");
    EXPECT_EQ(lang_->GetString(0), L"");
    // An empty name also leaves the table empty; it does not fall back to English.
    lang_->LoadLanguage(L"");
    EXPECT_EQ(lang_->GetString(0), L"");
}

// A reader thread reads text 0 while the main thread switches packs 50 times. It may only ever see
// the English text, the Russian text or empty text, never a mix of the two.
TEST_F(Language, readers_never_see_a_half_loaded_table) {
    lang_->LoadLanguage(L"Russian");
    const std::wstring russian = lang_->GetString(0);
    ASSERT_NE(russian, L"Start");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const std::wstring s = lang_->GetString(0);
            ASSERT_TRUE(s == L"Start" || s == russian || s.empty());
        }
    });
    // i runs from 0 to 49 and alternates, so the last load is English.
    for (int i = 0; i < 50; ++i) lang_->LoadLanguage(i % 2 ? L"English" : L"Russian");
    stop = true;
    reader.join();
}

class Log : public ::testing::Test {
protected:
    // The log folder and the clock are process-wide, so each test sets both and TearDown resets
    // both.
    void SetUp() override {
        SetLogFolder(wide(dir_.path()) + L"/");
        // The time is 23:59:59 on the last day of 2015. The 7 appears as the millisecond field
        // :007 in each written line.
        clock_ = std::make_shared<platform::ManualClock>(
            platform::LocalTime{2015, 12, 31, 23, 59, 59, 7, 4});
        platform::setClock(clock_);
    }
    void TearDown() override {
        platform::setClock(nullptr);
        SetLogFolder(L"");
    }
    // Rewrites Config.ini in the log folder. WriteLog picks up a new ISLOG value between calls, as
    // the next test shows.
    void setSwitch(const char* value) {
        std::ofstream(dir_.path() / "Config.ini") << "[WRITELOG]\r\nISLOG=" << value << "\r\n";
    }
    // Log files land in a tovek_log subfolder, and a missing file reads as empty text.
    std::string logFile(const char* name) {
        return platform::readFile((dir_.path() / "tovek_log" / name).string()).value_or("");
    }

    TempDir dir_;
    std::shared_ptr<platform::ManualClock> clock_;
};

// Nothing is written with no Config.ini or with ISLOG=9. ISLOG=10 writes one line: date, time with
// milliseconds, a tab, the formatted message and CR LF.
TEST_F(Log, writes_only_while_the_switch_is_ten_or_more) {
    WriteLog("absent %d", 1);
    setSwitch("9");
    WriteLog("nine %d", 9);
    EXPECT_FALSE(fs::exists(dir_.path() / "tovek_log/Quillom_1231.log"));
    setSwitch("10");
    WriteLog("[%s] open stream fail", "10.0.0.5");
    EXPECT_EQ(logFile("Quillom_1231.log"),
              "2015-12-31 23:59:59:007\t[10.0.0.5] open stream fail\r\n");
}

// One second after 23:59:59 is a new day and a new year. Each day gets a file named by month and
// day, while the line's own date leaves month and day unpadded (2016-1-1).
TEST_F(Log, days_of_two_years_go_to_files_named_by_month_and_day) {
    setSwitch("10");
    WriteLog("old year");
    clock_->advance(std::chrono::seconds(1));
    WriteLog("new year");
    EXPECT_EQ(logFile("Quillom_1231.log"), "2015-12-31 23:59:59:007\told year\r\n");
    EXPECT_EQ(logFile("Quillom_0101.log"), "2016-1-1 00:00:00:007\tnew year\r\n");
}

TEST_F(Log, long_messages_are_cut_and_threads_never_tear_lines) {
    // ISLOG=12 also counts as on.
    setSwitch("12");
    const std::string big(20000, 'x');
    WriteLog("%s", big.c_str());
    constexpr int kThreads = 16;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) WriteLog("thread %02d line %03d %s", t, i, "payload");
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = logFile("Quillom_1231.log");
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    // The 20000-character message keeps only its first 10239 characters. getline leaves the CR of
    // CR LF at the end of the line.
    EXPECT_EQ(line, "2015-12-31 23:59:59:007\t" + std::string(10239, 'x') + "\r");
    // Each of the 16 × 100 = 1600 lines must match whole, so no two threads' text ever shares a
    // line.
    const std::regex shape(R"(2015-12-31 23:59:59:007\tthread \d\d line \d\d\d payload\r)");
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

class Drives : public ::testing::Test {
protected:
    // drives.ini maps D and E to folders in the suite, and only D gets a .drive file. The test
    // after next shows that D without that file gets no folders.
    void SetUp() override {
        platform::setSuiteDir(suite_.path());
        fs::create_directories(suite_.path() / "config");
        fs::create_directories(suite_.path() / "disks/D");
        fs::create_directories(suite_.path() / "disks/E");
        std::ofstream(suite_.path() / "disks/D/.drive");
        std::ofstream(suite_.path() / "config/drives.ini") << "[Drives]\nD=disks/D\nE=disks/E\n";
    }
    void TearDown() override { platform::setSuiteDir({}); }
    TempDir suite_;
};

// With a trailing backslash every folder is made. Without one, the part after the last backslash
// is not created.
TEST_F(Drives, create_multi_dir_stops_before_the_last_backslash) {
    const fs::path d = suite_.path() / "disks/D";
    CreateMultiDir(L"D:\\RecordFiles\\20150131\\IP_10.0.0.5-CH_00\\");
    EXPECT_TRUE(fs::is_directory(d / "RecordFiles/20150131/IP_10.0.0.5-CH_00"));
    CreateMultiDir(L"D:\\RecordFiles\\20150201\\IP_10.0.0.5-CH_00");
    EXPECT_TRUE(fs::is_directory(d / "RecordFiles/20150201"));
    EXPECT_FALSE(fs::exists(d / "RecordFiles/20150201/IP_10.0.0.5-CH_00"));
}

// No folder is made on D without its .drive file, on E with its folder gone, or on Q, which
// drives.ini does not map.
TEST_F(Drives, create_multi_dir_never_creates_on_a_missing_drive) {
    fs::remove(suite_.path() / "disks/D/.drive");
    fs::remove_all(suite_.path() / "disks/E");
    CreateMultiDir(L"D:\\RecordFiles\\x\\");
    CreateMultiDir(L"E:\\RecordFiles\\x\\");
    CreateMultiDir(L"Q:\\RecordFiles\\x\\");
    EXPECT_FALSE(fs::exists(suite_.path() / "disks/D/RecordFiles"));
    EXPECT_FALSE(fs::exists(suite_.path() / "disks/E"));
}

TEST(AppState, current_disk_is_published_whole) {
    CTesslyApp app;
    EXPECT_EQ(app.GetCurDisk(), L"");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const std::wstring d = app.GetCurDisk();
            ASSERT_TRUE(d.empty() || d == L"D:\\" || d == L"E:\\")
                << std::string(d.begin(), d.end());
        }
    });
    for (int i = 0; i < 2000; ++i) app.SetCurDisk(i % 2 ? L"D:\\" : L"E:\\");
    stop = true;
    reader.join();
    EXPECT_EQ(app.GetCurDisk(), L"D:\\");
    EXPECT_EQ(app.GetCurDiskA(), "D:\\");
}

}  // namespace

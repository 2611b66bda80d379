/*
 * Tests how language packs are loaded from a program folder built in a temporary directory.
 * config/lang/language.ini maps language names to pack files under [LANGUAGE_PACK]. Load takes a
 * language and that folder with a trailing '/', and returns kLoaded, kNoLanguage or kCannotOpen.
 * GetText finds a key only among a fixed number of leading lines, and fullPack fills exactly that
 * many. GetFurtherText reads the lines after them, and where the chosen pack lacks a key it takes
 * the English pack's line. ReadCurrentLanguage and the packs the program ships are checked last.
 */
#include "player/core/language_pack.h"

#include <string>

#include <gtest/gtest.h>

#include "player/tests/test_files.h"
#include "tools/testsupport/temp_dir.h"

using lumbrel::test::wide;
using lumbrel::test::writeBytes;

namespace {

// writePack writes a list that names English only. load passes the folder as a wide string with
// "/" appended.
class LanguagePackTest : public ::testing::Test {
protected:
    // A program folder whose language list maps "English" to the pack written here.
    void writePack(std::string_view bytes) {
        writeBytes(dir_.path() / "config/lang/language.ini",
                   "[LANGUAGE_PACK]\nEnglish=english_us.ini\n");
        writeBytes(dir_.path() / "config/lang/english_us.ini", bytes);
    }
    int load(const std::wstring& language = L"English") {
        return pack_.Load(language, wide(dir_.path()) + L"/");
    }

    testsupport::TempDir dir_;
    CLanguagePack pack_;
};

// Writes one "KEY=text of KEY" line per key, in kLanguageKeys order, so each GetText result can be
// checked against its own key. lineEnd chooses LF or CRLF.
std::string fullPack(const std::string& lineEnd) {
    std::string text;
    for (const wchar_t* key : kLanguageKeys) {
        text += WideToUtf8(key) + "=text of " + WideToUtf8(key) + lineEnd;
    }
    return text;
}

TEST_F(LanguagePackTest, loads_every_line_of_a_pack_with_bom_and_crlf) {
    // The UTF-8 byte-order mark before the first key and the CR before each LF must both be
    // stripped, or the first key and every text would fail to match.
    writePack("\xEF\xBB\xBF" + fullPack("\r\n"));
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    for (const wchar_t* key : kLanguageKeys) {
        EXPECT_EQ(pack_.GetText(key), std::wstring(L"text of ") + key) << WideToUtf8(key);
    }
}

// fullPack fills the line budget exactly, so the key appended after it lies past the budget.
TEST_F(LanguagePackTest, lines_after_the_first_51_are_never_found) {
    writePack(fullPack("\n") + "UIDS_EXTRA=late\n");
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetText(L"UIDS_EXTRA"), L"");
}

TEST_F(LanguagePackTest, further_texts_come_from_lines_after_the_51st_else_from_english) {
    writeBytes(dir_.path() / "config/lang/language.ini",
               "[LANGUAGE_PACK]\nEnglish=english_us.ini\nRussian=russian_ru.ini\n");
    // English carries two further lines and Russian one. The lookups below must give the Russian
    // text where Russian has one, the English text where only English has one, and empty where
    // neither has one.
    writeBytes(dir_.path() / "config/lang/english_us.ini",
               fullPack("\n") + "UIDS_TIP_UNPLAYABLE=cannot be played\nUIDS_TAB_LIB=Library\n");
    writeBytes(dir_.path() / "config/lang/russian_ru.ini",
               fullPack("\r\n") + "UIDS_TAB_LIB=\xD0\x91\r\n");
    ASSERT_EQ(load(L"Russian"), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetFurtherText(UIDS_TAB_LIB), L"\u0411");
    EXPECT_EQ(pack_.GetFurtherText(UIDS_TIP_UNPLAYABLE), L"cannot be played");
    EXPECT_EQ(pack_.GetFurtherText(UIDS_TAB_CLOUD), L"");
    // The format's own lookup never reads them, and they never shadow the 51.
    EXPECT_EQ(pack_.GetText(UIDS_TAB_LIB), L"");
    EXPECT_EQ(pack_.GetFurtherText(UIDS_SEARCH), L"");
}

TEST_F(LanguagePackTest, a_blank_line_counts_as_one_of_the_51) {
    // The leading blank line takes one place in the budget, so the first key still resolves but
    // the last key of fullPack falls one line past it.
    std::string text = "\n" + fullPack("\n");
    writePack(text);
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetText(UIDS_SYSTEM_NAME), L"text of UIDS_SYSTEM_NAME");
    EXPECT_EQ(pack_.GetText(UIDS_TIP_DETECTS), L"");  // pushed to line 52
}

TEST_F(LanguagePackTest, keys_match_exactly_and_texts_keep_further_equals_signs) {
    // "=orphan" has an empty key and "noequals" has no '=', so neither gives a text, even when the
    // key asked for is empty. Only the first '=' splits a line, so "a=b" stays whole. Lookup is
    // case-sensitive.
    writePack("UIDS_SEARCH_NAME=name\nUIDS_SEARCH=a=b\n=orphan\nnoequals\n");
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH), L"a=b");
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH_NAME), L"name");
    EXPECT_EQ(pack_.GetText(L"uids_search"), L"");
    EXPECT_EQ(pack_.GetText(L""), L"");
    EXPECT_EQ(pack_.GetText(L"noequals"), L"");
}

TEST_F(LanguagePackTest, backslash_r_and_n_become_line_breaks_and_others_stay) {
    writePack("UIDS_TIP_DETECTS=one\\ntwo\\rthree\\tfour\\\\n\n");
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    // The file holds "four" followed by two backslashes and an n. The first backslash is kept
    // because another backslash follows it, and the backslash-n pair then becomes a line feed,
    // giving backslash plus LF. A backslash-t pair stays as its two characters.
    EXPECT_EQ(pack_.GetText(UIDS_TIP_DETECTS), L"one\ntwo\rthree\\tfour\\\n");
}

TEST_F(LanguagePackTest, a_last_line_without_line_feed_is_not_read) {
    writePack("UIDS_SEARCH=found\nUIDS_PANEL_PLAY=lost");
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH), L"found");
    EXPECT_EQ(pack_.GetText(UIDS_PANEL_PLAY), L"");
}

TEST_F(LanguagePackTest, an_overlong_line_is_cut_and_the_next_line_still_counts) {
    writePack("UIDS_SEARCH=" + std::string(10000, 'x') + "\nUIDS_PANEL_PLAY=next\n");
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    // 12 is the length of "UIDS_SEARCH=", so the text keeps kMaxPackLineBytes minus the key and
    // its '='. Each 'x' is one byte and becomes one wide character.
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH).size(), kMaxPackLineBytes - 12);
    EXPECT_EQ(pack_.GetText(UIDS_PANEL_PLAY), L"next");
}

TEST_F(LanguagePackTest, invalid_utf8_in_a_text_does_not_stop_the_load) {
    writePack(
        "UIDS_SEARCH=a\xFF\xFE"
        "b\nUIDS_PANEL_PLAY=ok\n");
    ASSERT_EQ(load(), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetText(UIDS_PANEL_PLAY), L"ok");
    // Only the first character is checked. What the invalid bytes turn into is left open, as long
    // as the text starts with 'a' and the following line still loads.
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH).front(), L'a');
}

TEST_F(LanguagePackTest, an_empty_language_loads_nothing) {
    writePack(fullPack("\n"));
    EXPECT_EQ(load(L""), CLanguagePack::kNoLanguage);
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH), L"");
}

TEST_F(LanguagePackTest, a_missing_pack_gives_empty_texts) {
    writeBytes(dir_.path() / "config/lang/language.ini", "[LANGUAGE_PACK]\nEnglish=none.ini\n");
    EXPECT_EQ(load(), CLanguagePack::kCannotOpen);
    EXPECT_EQ(pack_.PackPath(), wide(dir_.path()) + L"/config\\lang\\none.ini");
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH), L"");
}

TEST_F(LanguagePackTest, a_language_the_list_does_not_hold_uses_the_english_pack) {
    writePack("UIDS_SEARCH=English search\n");
    // A language that is not in the list falls back to the list's English entry.
    ASSERT_EQ(load(L"Klingon"), CLanguagePack::kLoaded);
    EXPECT_EQ(pack_.GetText(UIDS_SEARCH), L"English search");
}

// Without a [CURLANGUAGE] section the current language is English, even when another section has a
// LANGUAGE key.
TEST(CurrentLanguage, is_english_without_the_section_and_the_named_one_with_it) {
    testsupport::TempDir dir;
    const auto ini = dir.path() / "language.ini";
    writeBytes(ini, "[OTHER]\nLANGUAGE=Russian\n");
    EXPECT_EQ(ReadCurrentLanguage(wide(ini)), L"English");
    writeBytes(ini, "[CURLANGUAGE]\nLANGUAGE=Russian\n");
    EXPECT_EQ(ReadCurrentLanguage(wide(ini)), L"Russian");
}

// The packs the suite ships: every language of the list has a text for every key.
struct ShippedPack {
    const wchar_t* language;
    const wchar_t* file;
};

class ShippedPackTest : public ::testing::TestWithParam<ShippedPack> {};

TEST_P(ShippedPackTest, holds_a_text_for_every_key) {
    CLanguagePack pack;
    // VELMO_PLAYER_DATA_DIR is used as the program folder and gets a trailing '/'. The path that
    // Load resolves must end with the expected pack file.
    ASSERT_EQ(pack.Load(GetParam().language, wide(VELMO_PLAYER_DATA_DIR) + L"/"),
              CLanguagePack::kLoaded);
    EXPECT_TRUE(pack.PackPath().ends_with(GetParam().file));
    for (const wchar_t* key : kLanguageKeys) {
        EXPECT_FALSE(pack.GetText(key).empty()) << WideToUtf8(key);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, ShippedPackTest,
                         ::testing::Values(ShippedPack{L"English", L"english_us.ini"},
                                           ShippedPack{L"Chinese", L"chinese_zh.ini"},
                                           ShippedPack{L"Russian", L"russian_ru.ini"},
                                           ShippedPack{L"Portuguese", L"portuguese_pt.ini"}));

}  // namespace

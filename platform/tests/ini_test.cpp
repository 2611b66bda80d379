/*
 * Tests the ini functions against files written into a fresh temporary folder. Reads match section
 * and key names regardless of case and surrounding spaces, and the first duplicate wins. Writes
 * change only the lines they must and keep each file's line ends and encoding: plain, UTF-8 with a
 * byte-order mark, or UTF-16LE. The tests also cover rereading after a change, one parse per
 * change, and files above kMaxIniFileBytes.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using platform::iniKeys;
using platform::iniReadInt;
using platform::iniReadString;
using platform::iniWriteString;

class Ini : public ::testing::Test {
protected:
    // Writes the bytes with writeFileAtomic and returns the path as a wide string, the form the
    // ini functions take; calling it again with the same name replaces the file.
    std::wstring file(const char* name, const std::string& bytes) {
        const auto path = dir_.path() / name;
        EXPECT_TRUE(platform::writeFileAtomic(path.string(), bytes));
        return *Utf8ToWide(path.string());
    }
    std::string bytesOf(const std::wstring& path) {
        // A file that cannot be read compares as "<missing>", so a missing file fails the
        // comparison rather than matching an empty string.
        return platform::readFile(WideToUtf8(path)).value_or("<missing>");
    }
    testsupport::TempDir dir_;
};

TEST_F(Ini, reads_by_windows_rules) {
    const auto f = file("a.ini",
                        "; comment\r\n[Main]\r\n  Key = value with spaces  \r\nkey=second\r\n"
                        "num=12abc\r\nneg=-7\r\nquoted=\"q v\"\r\nempty=\r\n[other]\r\nx=1\r\n");
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expected;
    } cases[] = {
        {L"main", L"KEY", L"value with spaces"},  // names without regard to case, first key wins
        {L" Main ", L"key", L"value with spaces"},
        {L"Main", L"quoted", L"q v"},
        {L"Main", L"empty", L""},
        {L"Main", L"missing", L"dflt"},
        {L"nosection", L"key", L"dflt"},
        {L"other", L"x", L"1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iniReadString(f, c.section, c.key, L"dflt"), c.expected) << c.key;
    }
    // Only the leading digits of "12abc" count; "key" holds text, so it reads 0, not the default
    // that a missing key gives.
    EXPECT_EQ(iniReadInt(f, L"Main", L"num", 5), 12);
    EXPECT_EQ(iniReadInt(f, L"Main", L"neg", 5), -7);
    EXPECT_EQ(iniReadInt(f, L"Main", L"key", 5), 0);  // present but not a number
    EXPECT_EQ(iniReadInt(f, L"Main", L"none", 5), 5);
    EXPECT_EQ(iniReadInt(dir_.path().wstring() + L"/absent.ini", L"Main", L"num", 9), 9);
    // Keys come in file order with their own spelling; the second "key" repeats "Key" and is left
    // out.
    EXPECT_EQ(iniKeys(f, L"MAIN"),
              (std::vector<std::wstring>{L"Key", L"num", L"neg", L"quoted", L"empty"}));
}

TEST_F(Ini, write_keeps_other_lines_comments_and_line_ends) {
    const auto f =
        file("b.ini", "; keep me\r\n[FlagInfo]\r\nflag=0\r\nother=5\r\n\r\n[Next]\r\na=1\r\n");
    // The existing line is matched regardless of case and rewritten with the key as given here,
    // FLAG; a new key goes after the section's last key, ahead of the blank line, and a new
    // section goes at the end.
    ASSERT_TRUE(iniWriteString(f, L"flaginfo", L"FLAG", L"1"));
    ASSERT_TRUE(iniWriteString(f, L"FlagInfo", L"added", L"x"));
    ASSERT_TRUE(iniWriteString(f, L"New", L"k", L"v"));
    EXPECT_EQ(bytesOf(f),
              "; keep me\r\n[FlagInfo]\r\nFLAG=1\r\nother=5\r\nadded=x\r\n\r\n[Next]\r\na=1\r\n"
              "[New]\r\nk=v\r\n");
}

TEST_F(Ini, write_creates_a_missing_file_in_utf8) {
    const std::wstring f = dir_.path().wstring() + L"/new.ini";
    ASSERT_TRUE(iniWriteString(f, L"SVRCONFIG", L"SVRPORT", L"20011"));
    // A file that the write creates gets no byte-order mark and LF line ends.
    EXPECT_EQ(bytesOf(f), "[SVRCONFIG]\nSVRPORT=20011\n");
    EXPECT_EQ(iniReadInt(f, L"SVRCONFIG", L"SVRPORT", 0), 20011);
}

TEST_F(Ini, utf16le_file_is_rewritten_as_utf16le) {
    const std::string body = *WideToUtf16le(L"[LANGUAGE_PACK]\r\nРусский=russian_ru.txt\r\n");
    // The byte-order mark comes ahead of the UTF-16LE body, and the key is found with a different
    // case of its first letter.
    const auto f = file("c.ini", std::string("\xFF\xFE", 2) + body);
    EXPECT_EQ(iniReadString(f, L"LANGUAGE_PACK", L"русский"), L"russian_ru.txt");
    ASSERT_TRUE(iniWriteString(f, L"LANGUAGE_PACK", L"English", L"english_us.txt"));
    const std::string expected =
        std::string("\xFF\xFE", 2) +
        *WideToUtf16le(L"[LANGUAGE_PACK]\r\nРусский=russian_ru.txt\r\nEnglish=english_us.txt\r\n");
    EXPECT_EQ(bytesOf(f), expected);
}

TEST_F(Ini, utf8_bom_is_kept) {
    const auto f = file("d.ini", "\xEF\xBB\xBF[A]\nk=1\n");
    EXPECT_EQ(iniReadInt(f, L"A", L"k", 0), 1);
    ASSERT_TRUE(iniWriteString(f, L"A", L"k", L"2"));
    EXPECT_EQ(bytesOf(f), "\xEF\xBB\xBF[A]\nk=2\n");
}

TEST_F(Ini, sees_a_file_changed_behind_its_back) {
    const auto f = file("e.ini", "[WRITELOG]\nISLOG=1\n");
    EXPECT_EQ(iniReadInt(f, L"WRITELOG", L"ISLOG", 0), 1);
    file("e.ini", "[WRITELOG]\nISLOG=10\n");
    EXPECT_EQ(iniReadInt(f, L"WRITELOG", L"ISLOG", 0), 10);
}

TEST_F(Ini, sections_of_equal_names_read_as_one_and_the_first_key_wins) {
    // "[ a ]" joins [A] after trimming and case folding, so its X=3 loses to the earlier x=1 while
    // y=4 is added; top=0 sits before any section, and no section name reaches it, not even an
    // empty one.
    const auto f = file("m.ini", "top=0\n[A]\nx=1\n[B]\nx=2\n[ a ]\nX=3\ny=4\n");
    EXPECT_EQ(iniReadString(f, L"A", L"x"), L"1");
    EXPECT_EQ(iniReadString(f, L"a", L"y"), L"4");
    EXPECT_EQ(iniReadString(f, L"B", L"x"), L"2");
    EXPECT_EQ(iniReadString(f, L"", L"top", L"none"), L"none");  // before any section
    EXPECT_EQ(iniKeys(f, L"A"), (std::vector<std::wstring>{L"x", L"y"}));
}

TEST_F(Ini, many_reads_of_a_file_parse_it_once_per_change) {
    std::string text = "[LANGUAGE_PACK]\n";
    for (int i = 0; i < 500; ++i) text += "lang" + std::to_string(i) + "=pack.txt\n";
    text += "[SVRCONFIG]\nSVRPORT=20011\n";
    const auto f = file("many.ini", text);

    // iniParseCount counts parses across all files, so the difference is taken: 1500 reads over
    // three passes cost one parse, and the appended line, which lands in SVRCONFIG as the last
    // section, costs exactly one more.
    const std::uint64_t before = platform::iniParseCount();
    for (int pass = 0; pass < 3; ++pass) {
        const auto keys = iniKeys(f, L"LANGUAGE_PACK");
        ASSERT_EQ(keys.size(), 500u);
        for (const auto& key : keys)
            EXPECT_EQ(iniReadString(f, L"LANGUAGE_PACK", key), L"pack.txt");
        EXPECT_EQ(iniReadInt(f, L"SVRCONFIG", L"SVRPORT", 0), 20011);
    }
    EXPECT_EQ(platform::iniParseCount() - before, 1u);

    file("many.ini", text + "MD5PORT=20100\n");
    EXPECT_EQ(iniReadInt(f, L"SVRCONFIG", L"MD5PORT", 0), 20100);
    EXPECT_EQ(iniReadInt(f, L"SVRCONFIG", L"SVRPORT", 0), 20011);
    EXPECT_EQ(platform::iniParseCount() - before, 2u);
}

TEST_F(Ini, a_file_over_the_limit_gives_the_defaults_says_so_once_and_is_never_written) {
    std::vector<std::string> lines;
    platform::setIniReport([&lines](const std::string& line) { lines.push_back(line); });
    const std::string head = "[SVRCONFIG]\nSVRPORT=20011\n";
    // limit.ini is exactly kMaxIniFileBytes long, the head padded with ';', and still reads;
    // over.ini is the head plus that many bytes more, so it is over by the head's size.
    const auto atLimit =
        file("limit.ini", head + std::string(platform::kMaxIniFileBytes - head.size(), ';'));
    const std::string overBytes = head + std::string(platform::kMaxIniFileBytes, ';');
    const auto over = file("over.ini", overBytes);

    EXPECT_EQ(iniReadInt(atLimit, L"SVRCONFIG", L"SVRPORT", 0), 20011);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(iniReadInt(over, L"SVRCONFIG", L"SVRPORT", 7), 7);
        EXPECT_EQ(iniReadString(over, L"SVRCONFIG", L"SVRPORT", L"dflt"), L"dflt");
        EXPECT_TRUE(iniKeys(over, L"SVRCONFIG").empty());
    }
    EXPECT_FALSE(iniWriteString(over, L"SVRCONFIG", L"MD5PORT", L"20100"));
    EXPECT_EQ(bytesOf(over), overBytes);
    // The sink is cleared before the checks so that nothing calls the lambda after this test's
    // vector is gone.
    platform::setIniReport({});

    ASSERT_EQ(lines.size(), 1u) << "said once per change of the file";
    EXPECT_NE(lines[0].find(WideToUtf8(over)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("defaults"), std::string::npos) << lines[0];
}

}  // namespace

/*
 * Checks the text conversions as callers see them: UTF-8 round trips, and invalid input reported
 * rather than replaced except by the lenient form. A lone surrogate fails the whole string, and
 * buffer conversions end on a character boundary with a terminator. UTF-16LE uses surrogate pairs,
 * and the checks also cover CutUtf8 and the form of the module directory.
 */
#include "common/text.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(Text, utf8_round_trips_every_plane) {
    // One character each of one, two, three and four UTF-8 bytes.
    const std::wstring wide = L"A\u00e9\u4e2d\U0001F600";
    const std::string utf8 = WideToUtf8(wide);
    EXPECT_EQ(utf8, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToWide(utf8), wide);
}

TEST(Text, invalid_utf8_is_reported_not_replaced) {
    const char* cases[] = {
        "\xC3",              // truncated
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "ok\xFF",
    };
    for (const char* c : cases) EXPECT_FALSE(Utf8ToWide(c).has_value()) << c;
    EXPECT_EQ(Utf8ToWideLenient("a\xFF"
                                "b"),
              L"a\uFFFDb");
}

TEST(Text, wide_values_outside_unicode_give_empty_utf8) {
    std::wstring lone(1, static_cast<wchar_t>(0xD800));
    // One bad value empties the whole result, not just its own character.
    EXPECT_EQ(WideToUtf8(L"x" + lone), "");
    EXPECT_FALSE(WideToFileApiCP(lone).has_value());
    char buf[8];
    EXPECT_EQ(WideToUtf8Buf(lone, buf, sizeof(buf)), ConvResult::invalid);
    EXPECT_STREQ(buf, "");
}

TEST(Text, buffer_conversions_cut_on_character_boundaries) {
    struct Case {
        std::wstring text;
        std::size_t cap;
        ConvResult result;
        std::string bytes;
    } cases[] = {
        {L"abc", 4, ConvResult::ok, "abc"},
        {L"abcd", 4, ConvResult::truncated, "abc"},
        {L"a\u4e2d", 3, ConvResult::truncated, "a"},  // 3-byte char does not fit in 2 bytes
        {L"a\u4e2d", 5, ConvResult::ok, "a\xE4\xB8\xAD"},
        {L"\U0001F600", 4, ConvResult::truncated, ""},
        {L"", 1, ConvResult::ok, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        // The buffer is filled with X so that a missing terminator would show in the string read
        // back.
        std::memset(buf, 'X', sizeof(buf));
        // cap counts the terminator: 4 leaves room for 3 bytes, so "abcd" is cut to "abc".
        EXPECT_EQ(WideToOemBuf(c.text, buf, c.cap), c.result);
        EXPECT_EQ(std::string(buf), c.bytes);
    }
    wchar_t wbuf[3];
    EXPECT_EQ(Utf8ToWideBuf("abcd", wbuf, 3), ConvResult::truncated);
    EXPECT_EQ(std::wstring(wbuf), L"ab");
    // On invalid input the buffer is still left holding an empty string, replacing the earlier
    // "ab".
    EXPECT_EQ(AnsiToWideBuf("\xFF", wbuf, 3), ConvResult::invalid);
    EXPECT_EQ(std::wstring(wbuf), L"");
}

TEST(Text, utf16le_uses_surrogate_pairs) {
    const auto bytes = WideToUtf16le(L"D:\\\U0001F600");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string("D\0:\0\\\0\x3D\xD8\x00\xDE", 10));
    EXPECT_EQ(Utf16leToWide(*bytes), L"D:\\\U0001F600");
    EXPECT_FALSE(Utf16leToWide(std::string("\x00\xDC", 2)));  // lone low surrogate
    EXPECT_FALSE(Utf16leToWide(std::string("A", 1)));         // odd length
}

TEST(Text, cut_utf8_never_splits_a_character) {
    // A cap of 4 would split the three-byte character, so it is dropped whole.
    EXPECT_EQ(CutUtf8("ab\xE4\xB8\xAD", 4), "ab");
    EXPECT_EQ(CutUtf8("ab\xE4\xB8\xAD", 5), "ab\xE4\xB8\xAD");
    EXPECT_EQ(CutUtf8("abc", 2), "ab");
}

TEST(Text, module_dir_ends_with_separator) {
    const std::wstring dir = GetModuleDir();
    ASSERT_FALSE(dir.empty());
    // Both ends are '/': an absolute path with a trailing separator.
    EXPECT_EQ(dir.back(), L'/');
    EXPECT_EQ(dir.front(), L'/');
}

}  // namespace

#include <string>

#include <gtest/gtest.h>

#include "server/ui/valid_text.h"

namespace {

struct Case {
    const char* name;
    std::wstring text;
    bool valid;
};

class ValidTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidTextTest, accepts_printable_ascii_without_the_nine_refused_characters) {
    EXPECT_EQ(IsValidText(GetParam().text), GetParam().valid);
}

// The lambda makes each case's name the suffix of its test name, so a failing run names its case,
// for example Texts/ValidTextTest.accepts_printable_ascii_without_the_nine_refused_characters/tab.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidTextTest,
    ::testing::Values(Case{"empty", L"", true}, Case{"word", L"admin", true},
                      Case{"symbols", L"a b-c_d.e@f!#$%&'()+,;=[]^`{}~", true},
                      Case{"double_quote", L"a\"b", false}, Case{"asterisk", L"a*b", false},
                      Case{"slash", L"a/b", false}, Case{"colon", L"a:b", false},
                      Case{"less", L"a<b", false}, Case{"greater", L"a>b", false},
                      Case{"question", L"a?b", false}, Case{"backslash", L"a\\b", false},
                      Case{"bar", L"a|b", false}, Case{"tab", L"tab\there", false},
                      Case{"delete", L"\x7F", false}, Case{"latin1", L"caf\u00e9", false},
                      Case{"chinese", L"\u7528\u6237", false}, Case{"tilde", L"~", true},
                      Case{"space", L" ", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

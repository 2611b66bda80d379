// The server's numbered user texts, loaded from a language pack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kLanguageTextCount = 151;
inline constexpr std::size_t kLanguageMaxLineBytes = 4095;
inline constexpr wchar_t kDefaultLanguagePack[] = L"english_us.txt";

inline constexpr std::uint16_t kLangIdEnglish = 1033;
inline constexpr std::uint16_t kLangIdChinese = 2052;
inline constexpr std::uint16_t kLangIdRussian = 1049;

// Parses a pack file's bytes into its texts (always 151 of them; missing ones are empty).
std::vector<std::wstring> ParseLanguagePack(std::string_view bytes);

class CLanguage {
public:
    static CLanguage* GetInstance();

    void LoadLanguage(const std::wstring& name);
    // The text of that index; the empty string while no pack is loaded or out of range.
    std::wstring GetString(int index) const;
    // The index of the text that reads so, where a "%s" or "%d" of the text may stand for any
    // run of characters; -1 when none does (or the text is empty). The first index wins.
    int FindTextNumber(const std::wstring& text) const;

    // The folder that holds languageVELMO.ini and the packs, with a trailing separator; the
    // program's lang/ folder unless the window or a test sets another.
    void SetLangDir(const std::wstring& dir);
    std::wstring GetLangDir() const;

    std::uint16_t m_nLanguageId = 0;

private:
    CLanguage();

    using Table = std::vector<std::wstring>;
    // Readers on worker threads take a snapshot; a new load publishes a new table whole.
    std::shared_ptr<const Table> m_pStrings;
    std::wstring m_strLangDir;
};

// The player's user-visible texts: a pack file of lines "UIDS_KEY=text" in the current language.
//
// The 51 keys below are the only link between the program and a pack file; their names belong to
// the pack format letter for letter (UIDS_PANEL_CANCEL_NUTE, UIDS_SEARCH_RECORD_PALAY).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr wchar_t UIDS_SYSTEM_NAME[] = L"UIDS_SYSTEM_NAME";
inline constexpr wchar_t UIDS_SYSTEM_MIN[] = L"UIDS_SYSTEM_MIN";
inline constexpr wchar_t UIDS_SYSTEM_MAX[] = L"UIDS_SYSTEM_MAX";
inline constexpr wchar_t UIDS_SYSTEM_RESTORE[] = L"UIDS_SYSTEM_RESTORE";
inline constexpr wchar_t UIDS_SYSTEM_CLOSE[] = L"UIDS_SYSTEM_CLOSE";
inline constexpr wchar_t UIDS_CALENDAR_TODAY[] = L"UIDS_CALENDAR_TODAY";
inline constexpr wchar_t UIDS_CALENDAR_MONTH1[] = L"UIDS_CALENDAR_MONTH1";
inline constexpr wchar_t UIDS_CALENDAR_MONTH2[] = L"UIDS_CALENDAR_MONTH2";
inline constexpr wchar_t UIDS_CALENDAR_MONTH3[] = L"UIDS_CALENDAR_MONTH3";
inline constexpr wchar_t UIDS_CALENDAR_MONTH4[] = L"UIDS_CALENDAR_MONTH4";
inline constexpr wchar_t UIDS_CALENDAR_MONTH5[] = L"UIDS_CALENDAR_MONTH5";
inline constexpr wchar_t UIDS_CALENDAR_MONTH6[] = L"UIDS_CALENDAR_MONTH6";
inline constexpr wchar_t UIDS_CALENDAR_MONTH7[] = L"UIDS_CALENDAR_MONTH7";
inline constexpr wchar_t UIDS_CALENDAR_MONTH8[] = L"UIDS_CALENDAR_MONTH8";
inline constexpr wchar_t UIDS_CALENDAR_MONTH9[] = L"UIDS_CALENDAR_MONTH9";
inline constexpr wchar_t UIDS_CALENDAR_MONTH10[] = L"UIDS_CALENDAR_MONTH10";
inline constexpr wchar_t UIDS_CALENDAR_MONTH11[] = L"UIDS_CALENDAR_MONTH11";
inline constexpr wchar_t UIDS_CALENDAR_MONTH12[] = L"UIDS_CALENDAR_MONTH12";
inline constexpr wchar_t UIDS_CALENDAR_WEEK1[] = L"UIDS_CALENDAR_WEEK1";
inline constexpr wchar_t UIDS_CALENDAR_WEEK2[] = L"UIDS_CALENDAR_WEEK2";
inline constexpr wchar_t UIDS_CALENDAR_WEEK3[] = L"UIDS_CALENDAR_WEEK3";
inline constexpr wchar_t UIDS_CALENDAR_WEEK4[] = L"UIDS_CALENDAR_WEEK4";
inline constexpr wchar_t UIDS_CALENDAR_WEEK5[] = L"UIDS_CALENDAR_WEEK5";
inline constexpr wchar_t UIDS_CALENDAR_WEEK6[] = L"UIDS_CALENDAR_WEEK6";
inline constexpr wchar_t UIDS_CALENDAR_WEEK7[] = L"UIDS_CALENDAR_WEEK7";
inline constexpr wchar_t UIDS_SEARCH_TYPE[] = L"UIDS_SEARCH_TYPE";
inline constexpr wchar_t UIDS_SEARCH_RECORD[] = L"UIDS_SEARCH_RECORD";
inline constexpr wchar_t UIDS_SEARCH_RECORD_HAND[] = L"UIDS_SEARCH_RECORD_HAND";
inline constexpr wchar_t UIDS_SEARCH_RECORD_SPAN[] = L"UIDS_SEARCH_RECORD_SPAN";
inline constexpr wchar_t UIDS_SEARCH_RECORD_ALARM[] = L"UIDS_SEARCH_RECORD_ALARM";
inline constexpr wchar_t UIDS_SEARCH_RECORD_PALAY[] = L"UIDS_SEARCH_RECORD_PALAY";
inline constexpr wchar_t UIDS_SEARCH_NAME[] = L"UIDS_SEARCH_NAME";
inline constexpr wchar_t UIDS_SEARCH_VALUE[] = L"UIDS_SEARCH_VALUE";
inline constexpr wchar_t UIDS_SEARCH[] = L"UIDS_SEARCH";
inline constexpr wchar_t UIDS_SEARCH_RESULT[] = L"UIDS_SEARCH_RESULT";
inline constexpr wchar_t UIDS_PANEL_PLAY[] = L"UIDS_PANEL_PLAY";
inline constexpr wchar_t UIDS_PANEL_PAUSE[] = L"UIDS_PANEL_PAUSE";
inline constexpr wchar_t UIDS_PANEL_STOP[] = L"UIDS_PANEL_STOP";
inline constexpr wchar_t UIDS_PANEL_SPEED[] = L"UIDS_PANEL_SPEED";
inline constexpr wchar_t UIDS_PANEL_SLOW[] = L"UIDS_PANEL_SLOW";
inline constexpr wchar_t UIDS_PANEL_PREVIOUS[] = L"UIDS_PANEL_PREVIOUS";
inline constexpr wchar_t UIDS_PANEL_NEXT[] = L"UIDS_PANEL_NEXT";
inline constexpr wchar_t UIDS_PANEL_MUTE[] = L"UIDS_PANEL_MUTE";
inline constexpr wchar_t UIDS_PANEL_CANCEL_NUTE[] = L"UIDS_PANEL_CANCEL_NUTE";
inline constexpr wchar_t UIDS_PANEL_OPENFILE[] = L"UIDS_PANEL_OPENFILE";
inline constexpr wchar_t UIDS_PANEL_FULL_SCREEN[] = L"UIDS_PANEL_FULL_SCREEN";
inline constexpr wchar_t UIDS_PANEL_CANCEL_SCREEN[] = L"UIDS_PANEL_CANCEL_SCREEN";
inline constexpr wchar_t UIDS_PANEL_HIDE_LIST[] = L"UIDS_PANEL_HIDE_LIST";
inline constexpr wchar_t UIDS_PANEL_SHOW_LIST[] = L"UIDS_PANEL_SHOW_LIST";
inline constexpr wchar_t UIDS_MENU_WATERMARK[] = L"UIDS_MENU_WATERMARK";
inline constexpr wchar_t UIDS_TIP_DETECTS[] = L"UIDS_TIP_DETECTS";

inline constexpr std::size_t kLanguageKeyCount = 51;

// Every key in the order of declaration; a pack file holds one line per key.
inline constexpr std::array<const wchar_t*, kLanguageKeyCount> kLanguageKeys = {
    UIDS_SYSTEM_NAME,         UIDS_SYSTEM_MIN,
    UIDS_SYSTEM_MAX,          UIDS_SYSTEM_RESTORE,
    UIDS_SYSTEM_CLOSE,        UIDS_CALENDAR_TODAY,
    UIDS_CALENDAR_MONTH1,     UIDS_CALENDAR_MONTH2,
    UIDS_CALENDAR_MONTH3,     UIDS_CALENDAR_MONTH4,
    UIDS_CALENDAR_MONTH5,     UIDS_CALENDAR_MONTH6,
    UIDS_CALENDAR_MONTH7,     UIDS_CALENDAR_MONTH8,
    UIDS_CALENDAR_MONTH9,     UIDS_CALENDAR_MONTH10,
    UIDS_CALENDAR_MONTH11,    UIDS_CALENDAR_MONTH12,
    UIDS_CALENDAR_WEEK1,      UIDS_CALENDAR_WEEK2,
    UIDS_CALENDAR_WEEK3,      UIDS_CALENDAR_WEEK4,
    UIDS_CALENDAR_WEEK5,      UIDS_CALENDAR_WEEK6,
    UIDS_CALENDAR_WEEK7,      UIDS_SEARCH_TYPE,
    UIDS_SEARCH_RECORD,       UIDS_SEARCH_RECORD_HAND,
    UIDS_SEARCH_RECORD_SPAN,  UIDS_SEARCH_RECORD_ALARM,
    UIDS_SEARCH_RECORD_PALAY, UIDS_SEARCH_NAME,
    UIDS_SEARCH_VALUE,        UIDS_SEARCH,
    UIDS_SEARCH_RESULT,       UIDS_PANEL_PLAY,
    UIDS_PANEL_PAUSE,         UIDS_PANEL_STOP,
    UIDS_PANEL_SPEED,         UIDS_PANEL_SLOW,
    UIDS_PANEL_PREVIOUS,      UIDS_PANEL_NEXT,
    UIDS_PANEL_MUTE,          UIDS_PANEL_CANCEL_NUTE,
    UIDS_PANEL_OPENFILE,      UIDS_PANEL_FULL_SCREEN,
    UIDS_PANEL_CANCEL_SCREEN, UIDS_PANEL_HIDE_LIST,
    UIDS_PANEL_SHOW_LIST,     UIDS_MENU_WATERMARK,
    UIDS_TIP_DETECTS,
};

// Texts the player shows beyond the 51 of the pack format. A pack holds them in lines after its
// 51st, which the format's own lookup (GetText) never reads, so a pack stays readable either way:
// an older pack simply lacks them, and GetFurtherText then gives the English pack's text.
inline constexpr wchar_t UIDS_TIP_UNPLAYABLE[] = L"UIDS_TIP_UNPLAYABLE";
inline constexpr wchar_t UIDS_TIP_NO_DEVICES[] = L"UIDS_TIP_NO_DEVICES";
inline constexpr wchar_t UIDS_TAB_PLAY[] = L"UIDS_TAB_PLAY";
inline constexpr wchar_t UIDS_TAB_LIB[] = L"UIDS_TAB_LIB";
inline constexpr wchar_t UIDS_TAB_FIND[] = L"UIDS_TAB_FIND";
inline constexpr wchar_t UIDS_TAB_MINE[] = L"UIDS_TAB_MINE";
inline constexpr wchar_t UIDS_TAB_CLOUD[] = L"UIDS_TAB_CLOUD";
inline constexpr wchar_t UIDS_PANEL_PLAY_MODE[] = L"UIDS_PANEL_PLAY_MODE";
inline constexpr wchar_t UIDS_MODE_SEQUENCE[] = L"UIDS_MODE_SEQUENCE";
inline constexpr wchar_t UIDS_MODE_RANDOM[] = L"UIDS_MODE_RANDOM";
inline constexpr wchar_t UIDS_MODE_SINGLE_LOOP[] = L"UIDS_MODE_SINGLE_LOOP";
inline constexpr wchar_t UIDS_FILTER_RECORDINGS[] = L"UIDS_FILTER_RECORDINGS";
// Lines read after the 51st, at most; a pack holds far fewer.
inline constexpr std::size_t kMaxFurtherLines = 256;

// The shared settings of the suite name the current language; the player's own list maps the
// name to its pack file. Paths are relative to the player's working folder or its program folder.
inline constexpr wchar_t kSharedLanguageIni[] = L"..\\config\\lang\\language.ini";
inline constexpr wchar_t kCurLanguageSection[] = L"CURLANGUAGE";
inline constexpr wchar_t kCurLanguageKey[] = L"LANGUAGE";
inline constexpr wchar_t kDefaultLanguage[] = L"English";
inline constexpr wchar_t kPackListFile[] = L"config\\lang\\language.ini";
inline constexpr wchar_t kPackFolder[] = L"config\\lang\\";
inline constexpr wchar_t kPackListSection[] = L"LANGUAGE_PACK";
inline constexpr wchar_t kDefaultPackFile[] = L"english_us.ini";
// Language names and pack file names hold at most this many characters; longer ones are cut, as
// the profile functions cut them into their buffers.
inline constexpr std::size_t kMaxNameChars = 259;
// One pack line holds at most this many bytes; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxPackLineBytes = 4095;

// The current language's name from the shared settings ("English" when not set).
std::wstring ReadCurrentLanguage(std::wstring_view sharedIniPath = kSharedLanguageIni);

class CLanguagePack {
public:
    // Results of Load.
    static constexpr int kNoLanguage = 0;
    static constexpr int kCannotOpen = -1;
    static constexpr int kLoaded = 1;

    // The one pack of the process, created empty on first use.
    static CLanguagePack* GetInstance();
    // Destroys the pack; the next GetInstance makes a new, empty one.
    static void Release();

    // Reads the pack that the language list under moduleDir names for the language.
    int Load(std::wstring language, std::wstring moduleDir);
    // The text of the first of the 51 lines whose key is exactly key; empty when none is.
    std::wstring GetText(std::wstring_view key) const;
    // The text of the first line after the 51st whose key is exactly key; when the pack has
    // none, that of the English pack beside it (kDefaultPackFile); empty when neither has it.
    std::wstring GetFurtherText(std::wstring_view key) const;

    const std::wstring& PackPath() const { return m_strPackPath; }

private:
    std::wstring m_strPackPath;
    // Absent until a pack file was opened; then the first 51 lines, each whole ("KEY=text").
    std::unique_ptr<std::array<std::wstring, kLanguageKeyCount>> m_pLines;
    // The lines after the 51st, whole, then those of the English pack.
    std::vector<std::wstring> m_furtherLines;
    std::vector<std::wstring> m_englishFurtherLines;
};

/*
 * Loads a language pack, a UTF-8 text of one UI string per line, into an immutable table that the
 * CLanguage singleton swaps in with atomic shared_ptr operations. Readers in GetString and
 * FindTextNumber hold their own reference, so a reload cannot free a table under them.
 * LoadLanguage finds the pack's file name for a language in languageVELMO.ini in the language
 * folder. FindTextNumber maps a shown text back to its index, also when the text was built from a
 * pattern with %s or %d.
 */
#include "server/language.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "server/write_log.h"

namespace {

// UTF-8 byte order mark, dropped from the start of a pack.
constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr wchar_t kPackListFile[] = L"languageVELMO.ini";
constexpr wchar_t kPackSection[] = L"LANGUAGE_PACK";

std::mutex g_dirMutex;

// Turns the two-character sequences backslash-r and backslash-n into the control characters; any
// other backslash stays as it is.
std::wstring unescape(const std::wstring& line) {
    std::wstring out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'\\' && i + 1 < line.size() &&
            (line[i + 1] == L'r' || line[i + 1] == L'n')) {
            out.push_back(line[i + 1] == L'r' ? L'\r' : L'\n');
            ++i;
        } else {
            out.push_back(line[i]);
        }
    }
    return out;
}

// Refuses any name with a slash, a backslash or "..", so the pack is looked up directly in the
// language folder.
bool isSafePackName(const std::wstring& name) {
    return name.find(L'/') == std::wstring::npos && name.find(L'\\') == std::wstring::npos &&
           name.find(L"..") == std::wstring::npos;
}

// Any other language name counts as English.
std::uint16_t languageIdOf(const std::wstring& name) {
    if (name == L"Chinese") return kLangIdChinese;
    if (name == L"Russian") return kLangIdRussian;
    return kLangIdEnglish;
}

}  // namespace

// Line N, counted by line feeds from 0, becomes text N. Carriage returns are dropped wherever they
// appear and lines past kLanguageTextCount are ignored. Missing lines stay empty, so the table
// always has kLanguageTextCount entries.
std::vector<std::wstring> ParseLanguagePack(std::string_view bytes) {
    if (bytes.starts_with(kBom)) bytes.remove_prefix(3);
    std::vector<std::wstring> texts(kLanguageTextCount);
    std::string line;
    int index = 0;
    for (char c : bytes) {
        if (index >= kLanguageTextCount) break;
        if (c == '\r') continue;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        // Each line is cut to kLanguageMaxLineBytes before it is decoded.
        texts[index++] = unescape(Utf8ToWideLenient(CutUtf8(line, kLanguageMaxLineBytes)));
        line.clear();
    }
    // A last line without a line feed is not used.
    return texts;
}

CLanguage::CLanguage() : m_strLangDir(GetModuleDir() + L"lang/") {}

CLanguage* CLanguage::GetInstance() {
    static CLanguage instance;
    return &instance;
}

void CLanguage::SetLangDir(const std::wstring& dir) {
    std::lock_guard lock(g_dirMutex);
    m_strLangDir = dir;
}

std::wstring CLanguage::GetLangDir() const {
    std::lock_guard lock(g_dirMutex);
    return m_strLangDir;
}

void CLanguage::LoadLanguage(const std::wstring& name) {
    // The old table is dropped first, so a failed load leaves no table and GetString returns empty
    // strings.
    std::atomic_store(&m_pStrings, std::shared_ptr<const Table>());
    if (name.empty()) return;
    const std::wstring dir = GetLangDir();
    std::wstring file =
        platform::iniReadString(dir + kPackListFile, kPackSection, name, kDefaultLanguagePack);
    // The file name is cut to 259 characters before it is checked.
    if (file.size() > 259) file.resize(259);
    if (file.empty()) return;
    if (!isSafePackName(file)) {
        WriteLog("language pack name refused (it leaves the lang folder): %s",
                 WideToUtf8(file).c_str());
        // A refused name falls back to the default pack rather than ending the load.
        file = kDefaultLanguagePack;
    }
    const auto native = platform::toNativePath(dir + file);
    const auto bytes = native ? platform::readFile(*native) : std::nullopt;
    if (!bytes) {
        WriteLog("language pack not found: %s", WideToUtf8(file).c_str());
        return;
    }
    // The language id changes only once the pack has been read.
    m_nLanguageId = languageIdOf(name);
    std::atomic_store(&m_pStrings, std::shared_ptr<const Table>(
                                       std::make_shared<Table>(ParseLanguagePack(*bytes))));
}

namespace {

// Whether text reads as pattern, where each "%s" or "%d" of pattern stands for any run.
bool matchesFormat(std::wstring_view pattern, std::wstring_view text) {
    // Position of the first hole, whichever of %s and %d comes first; npos when there is none.
    const std::size_t hole = [&] {
        const std::size_t s = pattern.find(L"%s");
        const std::size_t d = pattern.find(L"%d");
        return std::min(s, d);
    }();
    if (hole == std::wstring_view::npos) return pattern == text;
    if (text.substr(0, hole) != pattern.substr(0, hole)) return false;
    const std::wstring_view rest = pattern.substr(hole + 2);
    // Tries every length for the hole, the empty run included, and matches the rest of the pattern
    // recursively against what follows. Example: "Device %d lost" against "Device 12 lost" has its
    // hole at 7, fails at from 7 and 8, and matches at from 9.
    for (std::size_t from = hole; from <= text.size(); ++from) {
        if (matchesFormat(rest, text.substr(from))) return true;
    }
    return false;
}

}  // namespace

// Exact matches are tried over the whole table before any pattern match, so a literal entry wins
// over an earlier pattern that would also match.
int CLanguage::FindTextNumber(const std::wstring& text) const {
    const auto table = std::atomic_load(&m_pStrings);
    if (!table || text.empty()) return -1;
    for (std::size_t i = 0; i < table->size(); ++i) {
        if ((*table)[i] == text) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < table->size(); ++i) {
        if (!(*table)[i].empty() && matchesFormat((*table)[i], text)) return static_cast<int>(i);
    }
    return -1;
}

std::wstring CLanguage::GetString(int index) const {
    const auto table = std::atomic_load(&m_pStrings);
    // An index out of range, or no loaded table, gives an empty string.
    if (!table || index < 0 || index >= static_cast<int>(table->size())) return {};
    return (*table)[static_cast<std::size_t>(index)];
}

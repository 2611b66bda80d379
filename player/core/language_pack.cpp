#include "player/core/language_pack.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"

namespace {

constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

std::mutex g_packMutex;
std::unique_ptr<CLanguagePack> g_pack;

std::wstring cutName(std::wstring name) {
    if (name.size() > kMaxNameChars) name.resize(kMaxNameChars);
    return name;
}

}  // namespace

std::wstring ReadCurrentLanguage(std::wstring_view sharedIniPath) {
    return cutName(platform::iniReadString(sharedIniPath, kCurLanguageSection, kCurLanguageKey,
                                           kDefaultLanguage));
}

CLanguagePack* CLanguagePack::GetInstance() {
    std::lock_guard lock(g_packMutex);
    if (!g_pack) g_pack = std::make_unique<CLanguagePack>();
    return g_pack.get();
}

void CLanguagePack::Release() {
    std::lock_guard lock(g_packMutex);
    g_pack.reset();
}

namespace {

// The lines of a pack file as the format reads them (a byte-order mark skipped, CR dropped,
// backslash-r and backslash-n unescaped, a last line without a line feed not counted): the
// first kLanguageKeyCount into first, at most kMaxFurtherLines more into further.
bool readPackLines(const std::wstring& path, std::array<std::wstring, kLanguageKeyCount>* first,
                   std::vector<std::wstring>& further) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    std::ifstream in(*native, std::ios::binary);
    if (!in) return false;

    std::size_t slot = 0;
    std::string line;
    const auto endLine = [&] {
        std::wstring text = Utf8ToWideLenient(CutUtf8(line, kMaxPackLineBytes));
        line.clear();
        if (slot < kLanguageKeyCount) {
            if (first) (*first)[slot] = std::move(text);
        } else {
            further.push_back(std::move(text));
        }
        return ++slot == kLanguageKeyCount + kMaxFurtherLines;
    };
    const auto append = [&](char c) {
        // Bytes past the limit are dropped; the line still ends at its line feed.
        if (line.size() < kMaxPackLineBytes) line.push_back(c);
    };

    std::istreambuf_iterator<char> it(in);
    const std::istreambuf_iterator<char> end;
    // A byte-order mark is not part of the first key.
    std::string head;
    while (it != end && head.size() < sizeof kBom) head.push_back(*it++);
    std::size_t start = 0;
    if (head.size() == sizeof kBom &&
        head.compare(0, 3, reinterpret_cast<const char*>(kBom), 3) == 0) {
        start = sizeof kBom;
    }

    bool escape = false;
    bool full = false;
    const auto feed = [&](char c) {
        if (escape) {
            escape = false;
            if (c == 'r') return append('\r');
            if (c == 'n') return append('\n');
            append('\\');
        }
        if (c == '\\') {
            escape = true;
        } else if (c == '\r') {
            // dropped: CR LF line ends
        } else if (c == '\n') {
            full = endLine();
        } else {
            append(c);
        }
    };
    for (std::size_t i = start; i < head.size() && !full; ++i) feed(head[i]);
    while (it != end && !full) feed(*it++);
    // Bytes after the last line feed are not a line.
    return true;
}

// The text of the first line whose key, before its first equals sign at index 1 or later, is
// exactly key.
std::optional<std::wstring> findText(const std::wstring* begin, const std::wstring* end,
                                     std::wstring_view key) {
    for (const std::wstring* line = begin; line != end; ++line) {
        const std::size_t eq = line->find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        if (std::wstring_view(*line).substr(0, eq) == key) return line->substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

int CLanguagePack::Load(std::wstring language, std::wstring moduleDir) {
    if (language.empty()) return kNoLanguage;
    language = cutName(std::move(language));

    const std::wstring list = moduleDir + kPackListFile;
    const std::wstring packFile =
        cutName(platform::iniReadString(list, kPackListSection, language, kDefaultPackFile));
    m_strPackPath = moduleDir + kPackFolder + packFile;

    auto lines = std::make_unique<std::array<std::wstring, kLanguageKeyCount>>();
    std::vector<std::wstring> further;
    if (!readPackLines(m_strPackPath, lines.get(), further)) return kCannotOpen;
    m_pLines = std::move(lines);
    m_furtherLines = std::move(further);
    m_englishFurtherLines.clear();
    if (packFile != kDefaultPackFile) {
        readPackLines(moduleDir + kPackFolder + kDefaultPackFile, nullptr, m_englishFurtherLines);
    }
    return kLoaded;
}

std::wstring CLanguagePack::GetText(std::wstring_view key) const {
    if (!m_pLines) return {};
    return findText(m_pLines->data(), m_pLines->data() + m_pLines->size(), key).value_or(L"");
}

std::wstring CLanguagePack::GetFurtherText(std::wstring_view key) const {
    for (const auto* lines : {&m_furtherLines, &m_englishFurtherLines}) {
        if (auto text = findText(lines->data(), lines->data() + lines->size(), key)) return *text;
    }
    return {};
}

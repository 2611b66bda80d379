#include "platform/ini/ini_file.h"

#include <atomic>
#include <cstdio>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/stat.h>

#include "common/text.h"
#include "platform/fs/fs.h"

namespace platform {
namespace {

enum class Encoding { utf8, utf8Bom, utf16le, latin1 };

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr char kUtf16Bom[] = "\xFF\xFE";

struct Document {
    Encoding encoding = Encoding::utf8;
    bool crlf = false;
    bool finalNewline = true;
    std::vector<std::wstring> lines;
};

std::wstring trim(std::wstring_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::iswspace(s[b])) ++b;
    while (e > b && std::iswspace(s[e - 1])) --e;
    return std::wstring(s.substr(b, e - b));
}

// Case folding that does not depend on the process locale: ASCII, Latin-1, Greek and Cyrillic,
// the scripts of the programs' own names and languages.
wchar_t fold(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c + 0x20;
    if (c < 0x80) return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB) ||
        (c >= 0x410 && c <= 0x42F)) {
        return c + 0x20;
    }
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

bool equalNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The section name of a "[name]" line, or none.
std::optional<std::wstring> sectionOf(const std::wstring& line) {
    const std::wstring t = trim(line);
    if (t.size() < 2 || t.front() != L'[') return std::nullopt;
    const auto close = t.find(L']');
    if (close == std::wstring::npos) return std::nullopt;
    return trim(std::wstring_view(t).substr(1, close - 1));
}

bool isComment(const std::wstring& line) {
    const std::wstring t = trim(line);
    return !t.empty() && t.front() == L';';
}

// Key and value of a "key=value" line.
std::optional<std::pair<std::wstring, std::wstring>> entryOf(const std::wstring& line) {
    if (isComment(line)) return std::nullopt;
    const auto eq = line.find(L'=');
    if (eq == std::wstring::npos) return std::nullopt;
    std::wstring key = trim(std::wstring_view(line).substr(0, eq));
    if (key.empty()) return std::nullopt;
    return std::make_pair(std::move(key), trim(std::wstring_view(line).substr(eq + 1)));
}

Document parse(std::string_view bytes) {
    Document doc;
    std::wstring text;
    if (bytes.starts_with(kUtf16Bom)) {
        doc.encoding = Encoding::utf16le;
        std::string_view body = bytes.substr(2);
        if (body.size() % 2) body.remove_suffix(1);
        text = Utf16leToWide(body).value_or(L"");
    } else {
        if (bytes.starts_with(kUtf8Bom)) {
            doc.encoding = Encoding::utf8Bom;
            bytes.remove_prefix(3);
        }
        if (auto wide = Utf8ToWide(bytes)) {
            text = std::move(*wide);
        } else {
            // Not UTF-8: keep every byte as one character so that nothing is lost on rewrite.
            doc.encoding = Encoding::latin1;
            text.assign(bytes.begin(), bytes.end());
            for (auto& c : text) c = static_cast<wchar_t>(static_cast<unsigned char>(c));
        }
    }
    doc.crlf = text.find(L"\r\n") != std::wstring::npos;
    doc.finalNewline = text.empty() || text.back() == L'\n';
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find(L'\n', start);
        const bool last = nl == std::wstring::npos;
        if (last) nl = text.size();
        std::wstring line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        doc.lines.push_back(std::move(line));
        start = nl + 1;
    }
    return doc;
}

std::optional<std::string> serialize(const Document& doc) {
    std::wstring text;
    const wchar_t* eol = doc.crlf ? L"\r\n" : L"\n";
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        text += doc.lines[i];
        if (i + 1 < doc.lines.size() || doc.finalNewline) text += eol;
    }
    switch (doc.encoding) {
        case Encoding::utf16le: {
            auto body = WideToUtf16le(text);
            if (!body) return std::nullopt;
            return std::string(kUtf16Bom, 2) + *body;
        }
        case Encoding::latin1: {
            std::string out;
            out.reserve(text.size());
            for (wchar_t c : text) {
                if (static_cast<unsigned>(c) > 0xFF) return std::nullopt;
                out.push_back(static_cast<char>(c));
            }
            return out;
        }
        case Encoding::utf8Bom:
        case Encoding::utf8: {
            std::string body = WideToUtf8(text);
            if (body.empty() && !text.empty()) return std::nullopt;
            return doc.encoding == Encoding::utf8Bom ? std::string(kUtf8Bom) + body : body;
        }
    }
    return std::nullopt;
}

// One section's entries. Sections of equal names, wherever they stand, read as one, and the first
// of two equal keys wins, as the lines read from the top.
struct Section {
    std::vector<std::wstring> keys;               // file order, each name once, as first written
    std::map<std::wstring, std::wstring> values;  // by folded name
};

// A file as read: its lines, kept for writes, and its entries, so a read looks a key up instead
// of walking every line.
struct Parsed {
    Document doc;
    std::map<std::wstring, Section> sections;  // by folded name
};

std::wstring folded(std::wstring_view name) {
    std::wstring out = trim(name);
    for (auto& c : out) c = fold(c);
    return out;
}

std::shared_ptr<const Parsed> index(Document doc) {
    auto parsed = std::make_shared<Parsed>();
    Section* section = nullptr;
    for (const auto& line : doc.lines) {
        if (auto name = sectionOf(line)) {
            section = &parsed->sections[folded(*name)];
            continue;
        }
        if (!section) continue;
        if (auto entry = entryOf(line)) {
            if (section->values.emplace(folded(entry->first), entry->second).second) {
                section->keys.push_back(std::move(entry->first));
            }
        }
    }
    parsed->doc = std::move(doc);
    return parsed;
}

// Read-modify-write of one file must not interleave with another thread's.
std::mutex g_mutex;
std::atomic<std::uint64_t> g_parses{0};

std::function<void(const std::string&)> g_report;

struct CacheEntry {
    ino_t inode;
    dev_t device;
    off_t size;
    struct timespec mtime;
    std::shared_ptr<const Parsed> parsed;
    bool tooLarge;
};
std::map<std::string, CacheEntry> g_cache;

// A diagnostic line of the layer. Never called with g_mutex held: the program's sink may read
// ini files itself.
void report(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_report;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (sink) sink(line);
}

std::string tooLargeLine(const std::string& native, std::uint64_t size) {
    return "ini: " + native + " holds " + std::to_string(size) + " bytes, more than " +
           std::to_string(kMaxIniFileBytes) +
           ": it is not read and its settings take their defaults";
}

const std::shared_ptr<const Parsed>& emptyFile() {
    static const std::shared_ptr<const Parsed> empty = index(Document{});
    return empty;
}

struct Loaded {
    std::shared_ptr<const Parsed> parsed = emptyFile();
    bool tooLarge = false;
    // Set the first time a change of the file is seen too large: said once, not at every read.
    std::optional<std::string> reportLine;
};

// The parsed file, read again only when it changed; empty when it is missing, unreadable or too
// large. Caller holds g_mutex.
Loaded loadLocked(const std::string& native) {
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
        g_cache.erase(native);
        return {};
    }
    if (auto it = g_cache.find(native); it != g_cache.end()) {
        const CacheEntry& e = it->second;
        if (e.inode == st.st_ino && e.device == st.st_dev && e.size == st.st_size &&
            e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec) {
            Loaded cached;
            cached.parsed = e.parsed;
            cached.tooLarge = e.tooLarge;
            return cached;
        }
    }
    Loaded loaded;
    std::optional<std::string> bytes;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= kMaxIniFileBytes) {
        bytes = readFile(native);
        if (!bytes) return loaded;
        size = bytes->size();  // it may have grown since the stat
    }
    loaded.tooLarge = size > kMaxIniFileBytes;
    if (loaded.tooLarge) {
        loaded.reportLine = tooLargeLine(native, size);
    } else {
        ++g_parses;
        loaded.parsed = index(parse(*bytes));
    }
    g_cache[native] =
        CacheEntry{st.st_ino, st.st_dev, st.st_size, st.st_mtim, loaded.parsed, loaded.tooLarge};
    return loaded;
}

std::shared_ptr<const Parsed> load(const std::string& native) {
    Loaded loaded;
    {
        std::lock_guard lock(g_mutex);
        loaded = loadLocked(native);
    }
    if (loaded.reportLine) report(*loaded.reportLine);
    return loaded.parsed;
}

const Section* findSection(const Parsed& parsed, std::wstring_view section) {
    const auto it = parsed.sections.find(folded(section));
    return it == parsed.sections.end() ? nullptr : &it->second;
}

std::optional<std::wstring> findValue(const Parsed& parsed, std::wstring_view section,
                                      std::wstring_view key) {
    const Section* s = findSection(parsed, section);
    if (!s) return std::nullopt;
    const auto it = s->values.find(folded(key));
    if (it == s->values.end()) return std::nullopt;
    return it->second;
}

std::wstring unquote(std::wstring value) {
    if (value.size() >= 2 && ((value.front() == L'"' && value.back() == L'"') ||
                              (value.front() == L'\'' && value.back() == L'\''))) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::wstring iniReadString(const std::string& nativePath, std::wstring_view section,
                           std::wstring_view key, std::wstring_view defaultValue) {
    if (auto value = findValue(*load(nativePath), section, key)) return unquote(std::move(*value));
    return std::wstring(defaultValue);
}

int iniReadInt(const std::string& nativePath, std::wstring_view section, std::wstring_view key,
               int defaultValue) {
    const auto value = findValue(*load(nativePath), section, key);
    if (!value) return defaultValue;
    const std::wstring v = unquote(*value);
    std::size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == L'-' || v[i] == L'+')) negative = v[i++] == L'-';
    long long n = 0;
    for (; i < v.size() && v[i] >= L'0' && v[i] <= L'9'; ++i) {
        n = n * 10 + (v[i] - L'0');
        if (n > 0xFFFFFFFFLL) n = 0xFFFFFFFFLL;  // saturate instead of overflowing
    }
    // Values above INT_MAX wrap like the 32-bit result they were written for.
    return static_cast<int>(static_cast<unsigned int>(negative ? -n : n));
}

bool iniWriteString(const std::string& nativePath, std::wstring_view section, std::wstring_view key,
                    std::wstring_view value) {
    const std::wstring sec = trim(section);
    const std::wstring k = trim(key);
    if (sec.empty() || k.empty()) return false;
    std::unique_lock lock(g_mutex);
    Loaded loaded = loadLocked(nativePath);
    if (loaded.tooLarge) {
        // Its defaults stand in for what could not be read; writing them back would lose the rest.
        lock.unlock();
        if (loaded.reportLine) report(*loaded.reportLine);
        return false;
    }
    Document doc = loaded.parsed->doc;
    const std::wstring entry = k + L"=" + std::wstring(value);
    bool inSection = false;
    std::optional<std::size_t> sectionEnd;  // index after the last non-blank line of the section
    bool written = false;
    for (std::size_t i = 0; i < doc.lines.size() && !written; ++i) {
        if (auto name = sectionOf(doc.lines[i])) {
            if (inSection) break;
            inSection = equalNoCase(*name, sec);
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        if (auto e = entryOf(doc.lines[i]); e && equalNoCase(e->first, k)) {
            doc.lines[i] = entry;
            written = true;
        } else if (!trim(doc.lines[i]).empty()) {
            sectionEnd = i + 1;
        }
    }
    if (!written) {
        if (sectionEnd) {
            doc.lines.insert(doc.lines.begin() + static_cast<long>(*sectionEnd), entry);
        } else {
            doc.lines.push_back(L"[" + sec + L"]");
            doc.lines.push_back(entry);
            doc.finalNewline = true;
        }
    }
    const auto bytes = serialize(doc);
    if (!bytes) return false;
    g_cache.erase(nativePath);
    return writeFileAtomic(nativePath, *bytes);
}

std::vector<std::wstring> iniKeys(const std::string& nativePath, std::wstring_view section) {
    const auto parsed = load(nativePath);
    const Section* s = findSection(*parsed, section);
    return s ? s->keys : std::vector<std::wstring>{};
}

std::uint64_t iniParseCount() { return g_parses; }

void setIniReport(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(g_mutex);
    g_report = std::move(sink);
}

}  // namespace platform

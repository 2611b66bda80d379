#include "platform/autostart/autostart.h"

#include <cstdlib>
#include <system_error>

#include "platform/fs/fs.h"

namespace platform {
namespace {

// Quotes an argument of Exec= by the desktop-entry rules: inside double quotes, '"', '`', '$'
// and '\' are escaped with a backslash; then the whole value escapes its backslashes again
// because Exec is a string value.
std::string quoteExecArg(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    // A literal percent sign is written as "%%" (field codes start with '%').
    std::string out;
    for (char c : escaped) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::filesystem::path configHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".config";
    }
    return {};
}

}  // namespace

std::filesystem::path autostartEntryPath(const std::string& name) {
    const auto home = configHome();
    if (home.empty()) return {};
    return home / "autostart" / (name + ".desktop");
}

bool setAutostart(const std::string& name, const std::string& programPath) {
    const auto entry = autostartEntryPath(name);
    if (entry.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return false;
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                             "\nExec=" + quoteExecArg(programPath) +
                             "\nX-GNOME-Autostart-enabled=true\n";
    return writeFileAtomic(entry.string(), text);
}

bool removeAutostart(const std::string& name) {
    const auto entry = autostartEntryPath(name);
    if (entry.empty()) return false;
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    return !ec && !std::filesystem::exists(entry, ec);
}

}  // namespace platform

/*
 * Reads and writes the watchdog's flag through the ini layer, falling back to rewriting the whole
 * file when the ini write is refused.
 */
#include "server/flag_file.h"

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"

std::optional<int> ReadFlagFile(const std::wstring& path) {
    const std::wstring value = platform::iniReadString(path, kFlagFileSection, kFlagFileKey, L"");
    // Any other text, including an empty value from a missing file or key, gives none.
    if (value == kFlagIdle) return kFlagValueIdle;
    if (value == kFlagRecording) return kFlagValueRecording;
    if (value == kFlagCleanExit) return kFlagValueCleanExit;
    return std::nullopt;
}

bool WriteFlagFile(const std::wstring& path, const wchar_t* value) {
    if (platform::iniWriteString(path, kFlagFileSection, kFlagFileKey, value)) return true;
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    // The fallback text holds one section with only the flag, so anything else the file held is
    // lost.
    const std::string content = "[" + WideToUtf8(kFlagFileSection) + "]\n" +
                                WideToUtf8(kFlagFileKey) + "=" + WideToUtf8(value) + "\n";
    return platform::writeFileAtomic(*native, content);
}

/*
 * Connects the platform's prompt module to this server. Its log lines go to the diagnostic log
 * whatever the log switch says, and each box's text is numbered through the loaded language table
 * before the prompt itself is set.
 */
#include "server/ui/headless_prompt.h"

#include <QGuiApplication>

#include "platform/display/display.h"
#include "platform/prompt/prompt.h"
#include "server/language.h"
#include "server/write_log.h"

bool OnInvisiblePlatform() {
    return platform::isInvisiblePlatform(QGuiApplication::platformName().toStdString());
}

void InstallHeadlessPrompt() {
    platform::setPromptLogSink([](const std::string& line) { WriteLogAlways("%s", line.c_str()); });
    platform::setPromptTextNumbering(
        [](const std::wstring& text) { return CLanguage::GetInstance()->FindTextNumber(text); });
    platform::setPrompt(nullptr);
}

/*
 * Chooses how the platform's prompts appear: a Qt message box over the active window, or, under
 * the offscreen platform, a log sink that writes each line to standard error with no prompt object
 * set.
 */
#include "player/ui/player_prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>

#include "platform/prompt/prompt.h"

namespace {

class QtPrompt : public platform::Prompt {
public:
    // The buttons and default answer passed in are ignored: the box offers only OK, and the answer
    // is always ok.
    platform::PromptAnswer show(const std::wstring& text, const std::wstring& caption,
                                platform::PromptButtons, platform::PromptAnswer) override {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowTitle(QString::fromStdWString(caption));
        box.setText(QString::fromStdWString(text));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return platform::PromptAnswer::ok;
    }
};

}  // namespace

void InstallPlayerPrompt() {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        platform::setPromptLogSink(
            [](const std::string& line) { std::fprintf(stderr, "Lumbrel: %s\n", line.c_str()); });
        platform::setPrompt(nullptr);
        return;
    }
    platform::setPrompt(std::make_shared<QtPrompt>());
}

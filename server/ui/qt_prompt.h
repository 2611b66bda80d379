// Message boxes of the server on its GUI thread. A worker thread's box is shown through a
// blocking queued call into the GUI thread, so the worker waits for the answer while the GUI
// thread never waits for the worker. Under the offscreen platform the headless prompt stays: the
// text goes to the diagnostic log and the default answer comes back at once.
#pragma once

#include "platform/prompt/prompt.h"

class QtPrompt : public platform::Prompt {
public:
    platform::PromptAnswer show(const std::wstring& text, const std::wstring& caption,
                                platform::PromptButtons buttons,
                                platform::PromptAnswer defaultAnswer) override;
};

// Installs the prompt that fits the platform the application runs on.
void InstallServerPrompt();

// Message boxes of the server on its GUI thread. A worker thread's box is shown through a
// blocking queued call into the GUI thread, so the worker waits for the answer while the GUI
// thread never waits for the worker. Under a platform that shows nothing the headless prompt stays
// (headless_prompt.h).
#pragma once

#include <QPointer>
#include <vector>

#include "platform/prompt/prompt.h"

class QMessageBox;

class QtPrompt : public platform::Prompt {
public:
    platform::PromptAnswer show(const std::wstring& text, const std::wstring& caption,
                                platform::PromptButtons buttons,
                                platform::PromptAnswer defaultAnswer) override;

    // See EndWorkerPrompts. GUI thread only.
    bool EndWorkerBoxes();

private:
    platform::PromptAnswer ShowForWorker(const QString& text, const QString& caption,
                                         platform::PromptButtons buttons,
                                         platform::PromptAnswer defaultAnswer);

    // Both are used on the GUI thread only.
    bool m_bEnding = false;
    // The boxes of worker threads whose loops are running, innermost last.
    std::vector<QPointer<QMessageBox>> m_workerBoxes;
};

// Installs the prompt that fits the platform the application runs on.
void InstallServerPrompt();

// The program is closing, and a worker that waits on a box would keep it from ending: every box a
// worker thread waits on is closed as Esc closes it, and every box a worker asks for from now on
// is answered as Esc answers it, without being shown (its text goes to the diagnostic log). True
// while a closed box's loop has not yet returned to its worker: until then the GUI thread is
// still inside that loop and must not wait for any worker. GUI thread only.
bool EndWorkerPrompts();

// The display has gone away: no box can be shown any more, and an event loop of one would end
// the process. Every box from now on, of any thread, is answered as Esc answers it without being
// shown (its text goes to the diagnostic log). Any thread.
void EndAllPrompts();

// Stand-in for MessageBox.
//
// Every message box of the programs goes through one injectable prompt, so tests script the
// answers and see which text was shown. Without a display the default prompt writes the text to
// a log sink and answers at once as Esc would (OK, Cancel or No): nothing waits for a click that
// cannot come, and nothing is agreed to that nobody read. The window program installs a prompt
// that shows real boxes on its GUI thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class PromptButtons { ok, okCancel, yesNo };
enum class PromptAnswer { ok, cancel, yes, no };

class Prompt {
public:
    virtual ~Prompt() = default;
    virtual PromptAnswer show(const std::wstring& text, const std::wstring& caption,
                              PromptButtons buttons, PromptAnswer defaultAnswer) = 0;
};

Prompt& prompt();
// nullptr restores the headless prompt.
void setPrompt(std::shared_ptr<Prompt> p);

// Where the headless prompt writes what it would have shown, and how it answered.
void setPromptLogSink(std::function<void(const std::string& line)> sink);

// How the headless prompt finds a text's number in the program's numbered texts (-1: none), so
// its line names the text whatever language it is in. Without one the line carries no number.
void setPromptTextNumbering(std::function<int(const std::wstring& text)> numberOf);

// What a box answers when it is closed with Esc (or its close button): OK, Cancel or No.
PromptAnswer answerOfEscape(PromptButtons buttons);

inline PromptAnswer messageBox(const std::wstring& text, const std::wstring& caption,
                               PromptButtons buttons = PromptButtons::ok,
                               PromptAnswer defaultAnswer = PromptAnswer::ok) {
    return prompt().show(text, caption, buttons, defaultAnswer);
}

// Records every text and answers from a script (its default once the script runs out).
class ScriptedPrompt : public Prompt {
public:
    PromptAnswer show(const std::wstring& text, const std::wstring& caption, PromptButtons buttons,
                      PromptAnswer defaultAnswer) override;
    void push(PromptAnswer answer);
    std::vector<std::wstring> texts() const;

private:
    mutable std::mutex mutex_;
    std::deque<PromptAnswer> answers_;
    std::vector<std::wstring> texts_;
};

}  // namespace platform

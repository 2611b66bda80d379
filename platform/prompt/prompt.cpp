/*
 * Routes every message box through one replaceable prompt. An installed prompt wins over the
 * built-in headless one. The headless one answers as Esc would and hands a line to the log sink,
 * numbered when a numbering function is set. ScriptedPrompt records each text and answers from a
 * queue. All shared state sits behind g_mutex.
 */
#include "platform/prompt/prompt.h"

#include "common/text.h"

namespace platform {
namespace {

// Guards the three globals below; every setter swaps its value under it, and every reader copies
// out under it.
std::mutex g_mutex;
std::shared_ptr<Prompt> g_prompt;
std::function<void(const std::string&)> g_sink;
std::function<int(const std::wstring&)> g_numberOf;

const char* answerName(PromptAnswer answer) {
    switch (answer) {
        case PromptAnswer::ok:
            return "OK";
        case PromptAnswer::cancel:
            return "Cancel";
        case PromptAnswer::yes:
            return "Yes";
        case PromptAnswer::no:
        default:
            return "No";
    }
}

class HeadlessPrompt : public Prompt {
public:
    // Copies the sink and numbering function under the lock and calls them only after releasing
    // it. This way a callback that itself calls a setter does not deadlock on g_mutex, and slow
    // logging does not block other prompts.
    PromptAnswer show(const std::wstring& text, const std::wstring& caption, PromptButtons buttons,
                      PromptAnswer) override {
        std::function<void(const std::string&)> sink;
        std::function<int(const std::wstring&)> numberOf;
        {
            std::lock_guard lock(g_mutex);
            sink = g_sink;
            numberOf = g_numberOf;
        }
        // The caller's default answer is ignored here: yesNo gives No, okCancel gives Cancel,
        // anything else gives OK.
        const PromptAnswer answer = answerOfEscape(buttons);
        if (sink) {
            const int number = numberOf ? numberOf(text) : -1;
            // If numberOf returns 12 the line reads "message box [caption] text 12: ..."; with -1
            // or no function the number part is empty.
            const std::string numbered = number >= 0 ? " text " + std::to_string(number) : "";
            sink("message box [" + WideToUtf8(caption) + "]" + numbered + ": " + WideToUtf8(text) +
                 " (answered " + answerName(answer) + ", as Esc would)");
        }
        return answer;
    }
};

}  // namespace

PromptAnswer answerOfEscape(PromptButtons buttons) {
    switch (buttons) {
        case PromptButtons::yesNo:
            return PromptAnswer::no;
        case PromptButtons::okCancel:
            return PromptAnswer::cancel;
        case PromptButtons::ok:
        default:
            return PromptAnswer::ok;
    }
}

Prompt& prompt() {
    static HeadlessPrompt headless;
    std::lock_guard lock(g_mutex);
    return g_prompt ? *g_prompt : headless;
}

void setPrompt(std::shared_ptr<Prompt> p) {
    std::lock_guard lock(g_mutex);
    g_prompt = std::move(p);
}

void setPromptLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

void setPromptTextNumbering(std::function<int(const std::wstring&)> numberOf) {
    std::lock_guard lock(g_mutex);
    g_numberOf = std::move(numberOf);
}

// Records the text even when the script is empty. Answers come out in push order: after push(yes)
// and push(no), shows answer yes, then no, then defaultAnswer for every later show.
PromptAnswer ScriptedPrompt::show(const std::wstring& text, const std::wstring&, PromptButtons,
                                  PromptAnswer defaultAnswer) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    if (answers_.empty()) return defaultAnswer;
    const PromptAnswer a = answers_.front();
    answers_.pop_front();
    return a;
}

void ScriptedPrompt::push(PromptAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

// Returns a copy, so a test can read it while other threads keep showing boxes.
std::vector<std::wstring> ScriptedPrompt::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

}  // namespace platform

#include "platform/prompt/prompt.h"

#include "common/text.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<Prompt> g_prompt;
std::function<void(const std::string&)> g_sink;

class HeadlessPrompt : public Prompt {
public:
    PromptAnswer show(const std::wstring& text, const std::wstring& caption, PromptButtons,
                      PromptAnswer defaultAnswer) override {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard lock(g_mutex);
            sink = g_sink;
        }
        if (sink) sink("message box [" + WideToUtf8(caption) + "]: " + WideToUtf8(text));
        return defaultAnswer;
    }
};

}  // namespace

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

std::vector<std::wstring> ScriptedPrompt::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

}  // namespace platform

#include "server/ui/qt_prompt.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <algorithm>
#include <atomic>

#include "common/text.h"
#include "server/ui/dialog_frame.h"
#include "server/ui/headless_prompt.h"
#include "server/write_log.h"

namespace {

using Answer = platform::PromptAnswer;

// Set once the display is gone (EndAllPrompts).
std::atomic<bool> g_noMoreBoxes{false};

// What a box answers when it is closed without a button, as Esc closes it.
Answer escapeAnswer(platform::PromptButtons buttons) {
    switch (buttons) {
        case platform::PromptButtons::yesNo:
            return Answer::no;
        case platform::PromptButtons::okCancel:
            return Answer::cancel;
        case platform::PromptButtons::ok:
        default:
            return Answer::ok;
    }
}

// A box stands over the window the operator works in: the open modal dialog, else the active
// window, else any window of the server on screen.
QWidget* boxOwner() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<CServerDialog*>(widget)) return widget;
    }
    return nullptr;
}

// A message box centred over its owner once it has taken its size, which it does only as it is
// shown.
class OwnerCentredBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (!event->spontaneous()) CentreOverOwner(this, parentWidget());
    }

};

// The packs break some texts with CR LF pairs in mid-sentence: a pair is one line break.
QString boxText(const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    return lines;
}

// The box's loop runs while it is open; every box that is open is in `open` (when given), so a
// close of the program can find the boxes that workers wait on.
Answer showOnGuiThread(const QString& text, const QString& caption, platform::PromptButtons buttons,
                       Answer defaultAnswer, std::vector<QPointer<QMessageBox>>* open = nullptr) {
    OwnerCentredBox box(boxOwner());
    box.setWindowTitle(caption);
    box.setText(boxText(text));
    // A box wraps a line wider than its soft limit (half the screen, at most 500 pixels) into
    // pieces, which left the packs' longer sentences, already broken by their own line breaks, in
    // three parts: the text is given the width of its longest line, within nine tenths of the
    // screen.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const QFontMetrics metrics(label->font());
        int longest = 0;
        for (const QString& line : box.text().split(u'\n')) {
            longest = std::max(longest, metrics.horizontalAdvance(line) + metrics.averageCharWidth());
        }
        if (const QScreen* screen = box.screen()) {
            longest = std::min(longest, screen->availableGeometry().width() * 9 / 10);
        }
        label->setMinimumWidth(longest);
    }
    switch (buttons) {
        case platform::PromptButtons::ok:
            box.setIcon(QMessageBox::Information);
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case platform::PromptButtons::okCancel:
            box.setIcon(QMessageBox::Question);
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            box.setDefaultButton(defaultAnswer == Answer::cancel ? QMessageBox::Cancel
                                                                 : QMessageBox::Ok);
            break;
        case platform::PromptButtons::yesNo:
            box.setIcon(QMessageBox::Question);
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(defaultAnswer == Answer::no ? QMessageBox::No : QMessageBox::Yes);
            break;
    }
    if (open) open->emplace_back(&box);
    const int result = box.exec();
    if (open) open->erase(std::find(open->begin(), open->end(), &box));
    switch (result) {
        case QMessageBox::Ok:
            return Answer::ok;
        case QMessageBox::Cancel:
            return Answer::cancel;
        case QMessageBox::Yes:
            return Answer::yes;
        case QMessageBox::No:
            return Answer::no;
        default:
            return escapeAnswer(buttons);
    }
}

}  // namespace

Answer QtPrompt::ShowForWorker(const QString& text, const QString& caption,
                               platform::PromptButtons buttons, Answer defaultAnswer) {
    if (m_bEnding || g_noMoreBoxes) {
        WriteLog("message box [%s] not shown, the program is closing: %s",
                 caption.toUtf8().constData(), text.toUtf8().constData());
        return escapeAnswer(buttons);
    }
    return showOnGuiThread(text, caption, buttons, defaultAnswer, &m_workerBoxes);
}

bool QtPrompt::EndWorkerBoxes() {
    m_bEnding = true;
    for (const QPointer<QMessageBox>& box : m_workerBoxes) {
        if (box) box->reject();
    }
    return !m_workerBoxes.empty();
}

Answer QtPrompt::show(const std::wstring& text, const std::wstring& caption,
                      platform::PromptButtons buttons, Answer defaultAnswer) {
    const QString qtext = QString::fromStdWString(text);
    const QString qcaption = QString::fromStdWString(caption);
    if (g_noMoreBoxes) {
        WriteLog("message box [%s] not shown, the display is gone: %s",
                 qcaption.toUtf8().constData(), qtext.toUtf8().constData());
        return escapeAnswer(buttons);
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return defaultAnswer;
    if (QThread::currentThread() == app->thread()) {
        return showOnGuiThread(qtext, qcaption, buttons, defaultAnswer);
    }
    Answer answer = defaultAnswer;
    QMetaObject::invokeMethod(
        app, [&] { answer = ShowForWorker(qtext, qcaption, buttons, defaultAnswer); },
        Qt::BlockingQueuedConnection);
    return answer;
}

void InstallServerPrompt() {
    if (OnInvisiblePlatform()) {
        InstallHeadlessPrompt();
        return;
    }
    platform::setPrompt(std::make_shared<QtPrompt>());
}

bool EndWorkerPrompts() {
    auto* prompt = dynamic_cast<QtPrompt*>(&platform::prompt());
    return prompt && prompt->EndWorkerBoxes();
}

void EndAllPrompts() { g_noMoreBoxes = true; }

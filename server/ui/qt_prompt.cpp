#include "server/ui/qt_prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "common/text.h"
#include "server/write_log.h"

namespace {

platform::PromptAnswer showOnGuiThread(const QString& text, const QString& caption,
                                       platform::PromptButtons buttons,
                                       platform::PromptAnswer defaultAnswer) {
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(caption);
    box.setText(text);
    using Answer = platform::PromptAnswer;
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
    switch (box.exec()) {
        case QMessageBox::Ok:
            return Answer::ok;
        case QMessageBox::Cancel:
            return Answer::cancel;
        case QMessageBox::Yes:
            return Answer::yes;
        case QMessageBox::No:
            return Answer::no;
        default:
            // Closed without a button: the box's cancel, as Esc answers.
            return buttons == platform::PromptButtons::yesNo      ? Answer::no
                   : buttons == platform::PromptButtons::okCancel ? Answer::cancel
                                                                  : Answer::ok;
    }
}

}  // namespace

platform::PromptAnswer QtPrompt::show(const std::wstring& text, const std::wstring& caption,
                                      platform::PromptButtons buttons,
                                      platform::PromptAnswer defaultAnswer) {
    const QString qtext = QString::fromStdWString(text);
    const QString qcaption = QString::fromStdWString(caption);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return defaultAnswer;
    if (QThread::currentThread() == app->thread()) {
        return showOnGuiThread(qtext, qcaption, buttons, defaultAnswer);
    }
    platform::PromptAnswer answer = defaultAnswer;
    QMetaObject::invokeMethod(
        app, [&] { answer = showOnGuiThread(qtext, qcaption, buttons, defaultAnswer); },
        Qt::BlockingQueuedConnection);
    return answer;
}

void InstallServerPrompt() {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        platform::setPromptLogSink([](const std::string& line) { WriteLog("%s", line.c_str()); });
        platform::setPrompt(nullptr);
        return;
    }
    platform::setPrompt(std::make_shared<QtPrompt>());
}

#include "platform/qt_translations/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>
#include <memory>
#include <vector>

namespace platform {
namespace {

struct LanguageFiles {
    std::wstring_view language;
    // Qt's catalogues for it, the preferred first: a text missing from one is looked up in the
    // next. Qt has no European Portuguese catalogue of its base module; the old complete one
    // lacks the standard buttons, which the Brazilian one has.
    std::vector<const char*> catalogues;
};

const std::vector<LanguageFiles>& languageFiles() {
    static const std::vector<LanguageFiles> table = {
        {L"Chinese", {"qtbase_zh_CN"}},
        {L"Russian", {"qtbase_ru"}},
        {L"Portuguese", {"qt_pt_PT", "qtbase_pt_BR"}},
    };
    return table;
}

// The translators installed now, owned here so that a change of language removes them.
std::vector<std::unique_ptr<QTranslator>>& installed() {
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

}  // namespace

bool useQtTranslations(std::wstring_view languageName) {
    for (const auto& translator : installed()) QCoreApplication::removeTranslator(translator.get());
    installed().clear();
    const LanguageFiles* files = nullptr;
    for (const LanguageFiles& entry : languageFiles()) {
        if (entry.language == languageName) files = &entry;
    }
    if (!files) return true;
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The translator installed last is asked first: the preferred catalogue goes in last.
    for (auto it = files->catalogues.rbegin(); it != files->catalogues.rend(); ++it) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(QString::fromLatin1(*it), dir)) continue;
        QCoreApplication::installTranslator(translator.get());
        installed().push_back(std::move(translator));
    }
    return !installed().empty();
}

}  // namespace platform

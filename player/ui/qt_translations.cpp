#include "player/ui/qt_translations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

struct PackLocale {
    const char* pack;  // the pack file's name without ".ini"
    QLocale::Language language;
    QLocale::Territory territory;
};

// The packs speak European Portuguese ("ficheiro", "ecrã") and simplified Chinese.
constexpr PackLocale kPackLocales[] = {
    {"english_us", QLocale::English, QLocale::UnitedStates},
    {"chinese_zh", QLocale::Chinese, QLocale::China},
    {"russian_ru", QLocale::Russian, QLocale::Russia},
    {"portuguese_pt", QLocale::Portuguese, QLocale::Portugal},
};

}  // namespace

QLocale LocaleOfPack(const QString& packPath) {
    const QString name = QFileInfo(packPath).completeBaseName();
    for (const PackLocale& p : kPackLocales) {
        if (name.compare(QLatin1String(p.pack), Qt::CaseInsensitive) == 0) {
            return QLocale(p.language, p.territory);
        }
    }
    return QLocale::c();
}

QTranslator* InstallQtTranslations(const QString& packPath) {
    const QLocale locale = LocaleOfPack(packPath);
    if (locale.language() == QLocale::English || locale.language() == QLocale::C) return nullptr;
    auto* app = QCoreApplication::instance();
    if (!app) return nullptr;
    // "qt" is the catalogue that names the module catalogues (qtbase, ...) and loads them too.
    auto* translator = new QTranslator(app);
    if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}

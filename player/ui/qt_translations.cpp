#include "player/ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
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
    // The pack's path is written with the suite's backslashes.
    QString name =
        packPath.mid(packPath.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1);
    if (name.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive)) name.chop(4);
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
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // "qt" is the catalogue that names the module catalogues (qtbase, ...) and loads them too.
    const auto load = [&](const QLocale& l) -> QTranslator* {
        auto* translator = new QTranslator(app);
        if (translator->load(l, QStringLiteral("qt"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            return translator;
        }
        delete translator;
        return nullptr;
    };
    // Debian's European Portuguese catalogue is an old one that lacks the words of today's
    // dialogs (OK, Cancel): the Brazilian one, installed first, gives those, and the European
    // one, searched first, every word it has.
    QTranslator* fallback = nullptr;
    if (locale.language() == QLocale::Portuguese && locale.territory() != QLocale::Brazil) {
        fallback = load(QLocale(QLocale::Portuguese, QLocale::Brazil));
    }
    QTranslator* own = load(locale);
    if (fallback && own) fallback->setParent(own);
    return own ? own : fallback;
}

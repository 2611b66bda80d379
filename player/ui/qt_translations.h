// Qt's own words (the buttons of message boxes, the file dialog, a line edit's context menu) in
// the language of the player's pack, from the translations Debian ships with Qt.
#pragma once

#include <QLocale>
#include <QString>

class QTranslator;

// The language a pack file stands for, by its name ("russian_ru.ini"); C (English) for a pack
// that is not one of ours.
QLocale LocaleOfPack(const QString& packPath);

// Installs Qt's translations for the pack's language into the application, which owns them
// (deleting the result takes them out again); none when the language is English or no
// translation is installed for it, and Qt's English words stay.
QTranslator* InstallQtTranslations(const QString& packPath);

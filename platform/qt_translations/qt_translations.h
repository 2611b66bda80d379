// Stand-in for the system's own words in the program's language: on Windows the standard
// buttons, the common file dialog and the window menu come in the language of the installed
// system; Qt draws its own and speaks English unless its translations are loaded. Leaves out:
// languages the suite has no pack for, and Qt modules other than its base (widgets, dialogs).
#pragma once

#include <string_view>

namespace platform {

// Loads Qt's translations of its own texts for the suite's language of that name, as the language
// lists name it ("Chinese", "Russian", "Portuguese"), in place of those loaded before; English and
// names it does not know leave Qt's English words. False when no translation file of that
// language is installed (Debian's qt6-translations-l10n). GUI thread only, once the application
// exists; widgets shown afterwards take the new words.
bool useQtTranslations(std::wstring_view languageName);

}  // namespace platform

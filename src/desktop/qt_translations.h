#pragma once

// Qt's own texts (standard buttons of message boxes, the folder chooser) in
// the user's language, so a Chinese program does not answer "Yes" and "No".

#include <QLocale>

class QTranslator;

namespace desktop {

// The program's language, whatever the system's: its own texts are Chinese,
// so Qt's must be too.
inline QLocale program_locale() {
    return QLocale(QLocale::Chinese, QLocale::China);
}

// Installs Qt's translations for `locale` from Qt's translations folder on
// the running application. English, and languages with no translation
// installed, keep Qt's English texts. Returns the installed translator (owned
// by the application), or null when none was.
QTranslator* install_qt_translations(const QLocale& locale = program_locale());

}  // namespace desktop

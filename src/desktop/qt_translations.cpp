#include "desktop/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace desktop {

QTranslator* install_qt_translations(const QLocale& locale) {
    // Qt's texts are English already; an English file would only cost a lookup.
    if (locale.language() == QLocale::English || locale.language() == QLocale::C) return nullptr;
    auto* translator = new QTranslator(QCoreApplication::instance());
    // "qtbase" covers the standard buttons and the file dialogs.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}

}  // namespace desktop

#include "cli/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace command_line {

void usage_error(const QString& program, const QString& problem) {
    const QByteArray text = (program + QStringLiteral(": ") + problem + QStringLiteral("\nTry '") + program +
                             QStringLiteral(" --help' for more information.\n"))
                                .toLocal8Bit();
    std::fflush(stdout);
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fflush(stderr);
    // No destructors: the headless agent may already hold a token in memory
    // and its helpers expect no static teardown.
    std::_Exit(EXIT_USAGE);
}

void parse(QCommandLineParser& parser, const QStringList& arguments, const QString& program) {
    if (!parser.parse(arguments)) usage_error(program, parser.errorText());
}

QString single_value(const QCommandLineParser& parser, const QCommandLineOption& option, const QString& program) {
    const QStringList values = parser.values(option);
    if (values.size() > 1)
        usage_error(program, QStringLiteral("--") + option.names().constLast() + QStringLiteral(" given twice"));
    return values.isEmpty() ? QString() : values.front();
}

}  // namespace command_line

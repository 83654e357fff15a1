#pragma once

// Command-line parsing shared by the headless agent and the reference server:
// QCommandLineParser over the arguments (no application object needed, so the
// headless agent can parse before it starts one), and one way to report a
// usage error.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace command_line {

inline constexpr int EXIT_USAGE = 2;

// The program's arguments, argv[0] included, as QCommandLineParser takes them
// (command_line_posix.cpp, command_line_win.cpp: Windows hands argv over in
// the ANSI code page, which cannot hold every folder name, so its arguments
// come from the UTF-16 command line).
QStringList arguments(int argc, char** argv);

// Two lines on standard error, "PROGRAM: PROBLEM" and where the help is, then
// exit status 2.
[[noreturn]] void usage_error(const QString& program, const QString& problem);

// Parses `arguments` into `parser`; a malformed command line (an unknown option,
// a missing or unexpected value) is a usage error.
void parse(QCommandLineParser& parser, const QStringList& arguments, const QString& program);

// The single value of `option`, or a usage error when it is given more than once.
QString single_value(const QCommandLineParser& parser, const QCommandLineOption& option, const QString& program);

}  // namespace command_line

#pragma once

#include <QString>

class QCommandLineParser;

namespace kovo {

// Declares -c/--config on a program's own parser.
void addConfigOption(QCommandLineParser& parser);

// The configuration file to open: --config, else $KOVO_CONFIG, else the
// system default. Only the chosen candidate is checked; empty when it does
// not name a regular file (after logging why).
QString configPath(const QCommandLineParser& parser);

} // namespace kovo

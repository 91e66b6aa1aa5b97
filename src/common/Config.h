#pragma once

#include <QString>

class QCommandLineParser;
class QSettings;

namespace kovo {

// Declares -c/--config on a program's own parser.
void addConfigOption(QCommandLineParser& parser);

// The configuration file to open: --config, else $KOVO_CONFIG, else the
// system default. Only the chosen candidate is checked; empty when it does
// not name a regular file (after logging why).
QString configPath(const QCommandLineParser& parser);

// web/public_url, the address people open the panel at, as written; `unset`
// when the file has no such key (an empty value stays empty).
QString publicUrl(const QSettings& settings, const QString& unset = QString());

} // namespace kovo

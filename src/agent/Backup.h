#pragma once

#include <QJsonObject>
#include <QString>

class QSettings;

namespace kovo::backup {

struct Config {
    QString destination = QStringLiteral("/var/backups/kovodesk/auto");
    int keepDays = 14;
};

// backup/destination (clean path) and backup/keep_days (at least 1).
Config load(const QSettings& settings);

// One complete backup; 0 when nothing went wrong, else 1.
int run(const Config& config);

// Request handlers.
QJsonObject status(const Config& config);
QJsonObject start();
QJsonObject restore(const Config& config, const QJsonObject& args);

} // namespace kovo::backup

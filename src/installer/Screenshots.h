#pragma once

#include <QString>
#include <QStringList>

namespace kovo::installer {

// Renders the five wizard pages with sample data into PNG files in the
// folder (made when missing); the exit code, 0. Needs a GUI application.
int takeScreenshots(const QString& folder);

// The install page's lines in them: a first install that migrates the
// database to this build's schema.
QStringList sampleInstallLog();

} // namespace kovo::installer

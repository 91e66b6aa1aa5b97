#pragma once

#include <QString>

namespace kovo::installer {

// Renders the five wizard pages with sample data into PNG files in the
// folder (made when missing); the exit code, 0. Needs a GUI application.
int takeScreenshots(const QString& folder);

} // namespace kovo::installer

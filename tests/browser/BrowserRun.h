#pragma once

#include <QString>
#include <QStringList>

namespace kovo::test {

// How long an end-to-end script may run before it is stopped and failed.
constexpr int kBrowserScriptMs = 180000;

// Runs one end-to-end script of this folder in node against the panel at
// 127.0.0.1:port, with its output passed through; true on exit 0.
// env: more variables for the script (NAME=value).
bool runBrowserScript(const QString& script, quint16 port, const QStringList& env);

} // namespace kovo::test

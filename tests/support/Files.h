#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small file helpers for test set-up and checks.
namespace kovo::test {

// Writes (replaces) a file; false on failure.
bool putFile(const QString& path, const QByteArray& data);
// A shell script ("#!/bin/sh" and the body) that only its owner may run.
bool putScript(const QString& path, const QByteArray& body);
// A file's bytes, empty when it cannot be read.
QByteArray fileText(const QString& path);
// The lines of a text file (empty when it does not exist).
QStringList fileLines(const QString& path);
// The BLAKE2b-256 digest of a file, read in pieces, in hex; empty when it
// cannot be read.
QByteArray fileDigest(const QString& path);
// A process's resident memory in kB from /proc/PID/status (VmRSS, or VmHWM
// for its peak so far); -1 when it cannot be read.
qint64 residentKb(qint64 pid, const char* field = "VmRSS:");

} // namespace kovo::test

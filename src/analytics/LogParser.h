#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace kovo::analytics {

// One access-log line in the combined format, optionally followed by the
// response time in microseconds.
struct LogLine {
    QString ip;           // first field, Latin-1, unchecked
    QDateTime at;         // request time in UTC
    QByteArray method;
    QByteArray target;    // raw request target with its query, still percent-encoded
    qint32 status = 0;
    qint64 bytes = 0;
    QByteArray referrer;  // unescaped; empty when absent or "-"
    QByteArray userAgent; // unescaped; empty when absent or "-"
    qint64 responseUs = -1;
};

// Nothing when the line does not have the combined shape. Trailing CR/LF
// bytes count as the line end.
std::optional<LogLine> parseCombined(QByteArrayView line);

// The lines of a log text without their line feeds, as QByteArray::split
// gives them (a final line feed gives a last, empty line), but sharing the
// text's bytes instead of copying them: they are valid only as long as
// `text` lives unchanged.
QList<QByteArray> splitLines(const QByteArray& text);

} // namespace kovo::analytics

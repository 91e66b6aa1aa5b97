#pragma once

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariant>

namespace kovo::analytics {

// The longest path a row keeps.
constexpr int kMaxHitPath = 2000;

// One row of kovo.hits in the making. The line gives everything but the
// visitor, the visit number and the country, which the ingestion adds.
struct HitRow {
    LogLine log;
    QString path;
    bool page = false;
    QString ip; // as inet reads it; empty when the line has no usable address
    QByteArray visitor;
    qint64 session = 0;
    QString country;
    Source source;
    Client client;
    QVariant engagedSecs;
};

// What a line of an access log is.
enum class LineKind {
    Blank,      // not counted at all
    NotLogEntry, // counted and skipped
    NoRow,      // counted, but makes no row (a beacon without a measurement)
    Row,
};

// Reads a line into a fresh row, classified for the site (its host in lower
// case).
LineKind rowFromLine(QByteArrayView line, const QString& siteHost, HitRow* row);

// The address of a line as the parser takes it (its first field), in the
// form rowFromLine() gives; empty when it is none.
QString lineAddress(QByteArrayView line);

} // namespace kovo::analytics

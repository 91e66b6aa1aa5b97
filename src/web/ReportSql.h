#pragma once

// How the reports run their statements, for the Report*.cpp files.

#include <QJsonArray>
#include <QString>
#include <QVariantList>

class QSqlQuery;

namespace kovo::reports {

// Prepares the text, binds the values in order and runs it; a failure is
// logged as "sql: ..." and leaves the query without rows.
bool run(QSqlQuery& q, const QString& sql, const QVariantList& values);

// The rows of a run query, each an array of its first `columns` values
// (all when negative). SQL NULL arrives as its type's null value, which
// becomes 0, false or "" here, not JSON null.
QJsonArray jsonRows(QSqlQuery& q, int columns = -1);

// run() and jsonRows() together: the rows, or none after a failure.
QJsonArray runRows(const QString& sql, const QVariantList& values);

} // namespace kovo::reports

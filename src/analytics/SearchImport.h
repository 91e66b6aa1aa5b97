#pragma once

#include <QJsonObject>
#include <QString>

namespace kovo::analytics {

// Stores a search-data document ("totals" per day, "rows" per day, query,
// page, country and device) for one site and engine, replacing what was
// stored for the days of its totals. *ok becomes true only when the data was
// committed; the text is for people.
QString importSearchData(int siteId, const QString& engine, const QJsonObject& document, bool* ok);

} // namespace kovo::analytics

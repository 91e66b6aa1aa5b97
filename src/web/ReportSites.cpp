#include "web/Reports.h"

#include <QSqlQuery>

namespace kovo::reports {

QJsonArray sites()
{
    QJsonArray out;
    // Directly and silently: a failure only gives the empty list.
    QSqlQuery q;
    if (!q.exec(QStringLiteral("SELECT id, host, name FROM kovo.sites ORDER BY name")))
        return out;
    while (q.next())
        out.append(QJsonObject{{QStringLiteral("id"), q.value(0).toInt()},
                               {QStringLiteral("host"), q.value(1).toString()},
                               {QStringLiteral("name"), q.value(2).toString()}});
    return out;
}

} // namespace kovo::reports

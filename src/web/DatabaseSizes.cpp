#include "web/DatabaseSizes.h"

#include "web/Reports.h"

#include "common/Db.h"

#include <QMetaObject>
#include <QObject>
#include <QSqlDatabase>
#include <QThreadPool>

namespace kovo {

namespace {

constexpr char kConnection[] = "kovo-web-sizes";

// On a connection made for it and gone after: the pool's threads differ.
QJsonArray measureOnOwnConnection()
{
    QJsonArray sizes;
    const QString name = QLatin1String(kConnection);
    if (db::openCopy(name)) {
        const db::UseConnection use(name);
        sizes = reports::databaseSizes();
    }
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
    return sizes;
}

} // namespace

void DatabaseSizes::measure(QObject* context, Then then)
{
    m_waiting.append(std::move(then));
    if (m_waiting.size() > 1)
        return;
    QThreadPool::globalInstance()->start([this, context] {
        const QJsonArray sizes = measureOnOwnConnection();
        QMetaObject::invokeMethod(
            context,
            [this, sizes] {
                const QList<Then> waiting = std::exchange(m_waiting, {});
                for (const Then& waiter : waiting)
                    waiter(sizes);
            },
            Qt::QueuedConnection);
    });
}

} // namespace kovo

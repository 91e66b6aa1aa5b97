#include "web/DatabaseSizes.h"

#include "web/Reports.h"
#include "web/SqlThreads.h"

#include <memory>

namespace kovo {

namespace {

// All of them together; a database not measured by then is left out.
constexpr int kSizesMs = 20000;

} // namespace

void DatabaseSizes::measure(SqlThreads& threads, QObject* context, Then then)
{
    m_waiting.append(std::move(then));
    if (m_waiting.size() > 1)
        return;
    auto sizes = std::make_shared<QJsonArray>();
    threads.run(
        context, kSizesMs, [sizes] { *sizes = reports::databaseSizes(); },
        [this, sizes](SqlOutcome) {
            const QList<Then> waiting = std::exchange(m_waiting, {});
            for (const Then& waiter : waiting)
                waiter(*sizes);
        });
}

} // namespace kovo

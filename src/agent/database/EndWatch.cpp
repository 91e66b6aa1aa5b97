#include "agent/database/EndWatch.h"

#include "agent/database/AccountSql.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "common/Random.h"

#include <chrono>

namespace kovo::hosting {

namespace {

// A look every 100 ms, ten to a session, so that the watcher ends within
// about a second of the watched steps.
constexpr int kLooksPerSession = 10;
constexpr int kPauseMs = 100;

// The blockers of the tagged sessions of a superuser that wait for a lock,
// but a superuser's (a running backup). The tag alone could be copied by
// anyone's session; a superuser's session no account can start.
const QByteArray kEndBlockers =
    "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(h.pid)) FROM pg_catalog.pg_stat_activity a "
    "JOIN pg_catalog.pg_roles me ON me.oid OPERATOR(pg_catalog.=) a.usesysid "
    "CROSS JOIN LATERAL pg_catalog.unnest(pg_catalog.pg_blocking_pids(a.pid)) b(pid) "
    "JOIN pg_catalog.pg_stat_activity h ON h.pid OPERATOR(pg_catalog.=) b.pid "
    "JOIN pg_catalog.pg_roles r ON r.oid OPERATOR(pg_catalog.=) h.usesysid "
    "WHERE a.application_name OPERATOR(pg_catalog.=) :'tag' AND me.rolsuper "
    "AND a.wait_event_type OPERATOR(pg_catalog.=) 'Lock' AND NOT r.rolsuper;\n"
    "SELECT pg_catalog.pg_sleep(0.1);\n";

} // namespace

EndWatch::EndWatch()
    : m_tag(QStringLiteral("kovo-end-") + randomUrlText(12))
{
    m_before = tagSessions(m_tag);
    QByteArray script = sqlSet("tag", m_tag);
    for (int look = 0; look < kLooksPerSession; ++look)
        script += kEndBlockers;
    m_watcher = std::thread([this, script] {
        // A server that does not answer is asked again after a pause.
        while (!m_done)
            if (!psql(script).isEmpty())
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    });
}

EndWatch::~EndWatch()
{
    tagSessions(m_before);
    m_done = true;
    m_watcher.join();
}

} // namespace kovo::hosting

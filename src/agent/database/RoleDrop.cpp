#include "agent/database/RoleDrop.h"

#include "agent/database/AccountSql.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"

#include <QStringList>

namespace kovo::hosting {

namespace {

// What one transaction changes at most: each statement may lock a table
// until the commit, in the lock table every session shares.
constexpr int kBatch = 200;
// Transactions in one session.
constexpr int kBatchesPerRun = 10;

// What the role may own that passes to the database's owner one object at a
// time, as pg_identify_object names its kind: the kinds that ALTER ... OWNER
// TO takes by that name (two by another). What else it owns there passes
// with REASSIGN OWNED.
const char* const kPassedKinds[] = {"table", "view", "materialized view", "foreign table", "sequence",
                                    "function", "procedure", "aggregate", "type", "domain", "composite type",
                                    "schema", "collation", "conversion", "operator", "operator class",
                                    "operator family", "text search dictionary", "text search configuration",
                                    "statistics object", "large object", "publication", "server"};

// The statements still to run in the database entered, for the role :'u':
// each policy that names it without it (or gone, when it named no other),
// and where the database's owner is no superuser (or the database is one
// its deletion kept, :'kept'), each object it owns there given to the owner. An object that goes with another (a table's sequence
// and row type, a type's array) passes with it.
const QByteArray kToRun =
    "WITH role AS (SELECT oid FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) :'u'), "
    "here AS (SELECT d.oid, o.rolname AS owner FROM pg_catalog.pg_database d "
    "JOIN pg_catalog.pg_roles o ON o.oid OPERATOR(pg_catalog.=) d.datdba "
    "WHERE d.datname OPERATOR(pg_catalog.=) pg_catalog.current_database() "
    "AND (NOT o.rolsuper OR :'kept' OPERATOR(pg_catalog.=) 'on')), "
    "named AS (SELECT p.polname, p.polrelid::pg_catalog.regclass AS rel, "
    "pg_catalog.array_remove(p.polroles, role.oid) AS rest FROM pg_catalog.pg_policy p "
    "JOIN role ON role.oid OPERATOR(pg_catalog.=) ANY (p.polroles)), "
    "policies AS (SELECT CASE WHEN pg_catalog.cardinality(rest) OPERATOR(pg_catalog.=) 0 "
    "THEN pg_catalog.format('DROP POLICY %I ON %s', polname, rel) "
    "ELSE pg_catalog.format('ALTER POLICY %I ON %s TO %s', polname, rel, "
    "(SELECT pg_catalog.string_agg(CASE WHEN r OPERATOR(pg_catalog.=) 0 THEN 'public' "
    "ELSE pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(r)) END, ', ') FROM pg_catalog.unnest(rest) r)) END "
    "AS statement FROM named), "
    "owned AS (SELECT pg_catalog.format('ALTER %s %s OWNER TO %I', CASE o.type "
    "WHEN 'statistics object' THEN 'STATISTICS' WHEN 'composite type' THEN 'TYPE' "
    "ELSE pg_catalog.upper(o.type) END, o.identity, here.owner) AS statement "
    "FROM pg_catalog.pg_shdepend s JOIN role ON role.oid OPERATOR(pg_catalog.=) s.refobjid "
    "JOIN here ON here.oid OPERATOR(pg_catalog.=) s.dbid "
    "CROSS JOIN LATERAL pg_catalog.pg_identify_object(s.classid, s.objid, 0) o "
    "WHERE s.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass "
    "AND s.deptype OPERATOR(pg_catalog.=) 'o' AND o.type OPERATOR(pg_catalog.=) ANY (:'kinds'::pg_catalog.text[]) "
    "AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=) s.classid "
    "AND d.objid OPERATOR(pg_catalog.=) s.objid AND (d.deptype OPERATOR(pg_catalog.=) 'i' "
    "OR d.deptype OPERATOR(pg_catalog.=) 'a' AND d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass))) "
    "SELECT statement FROM policies UNION ALL SELECT statement FROM owned";

// The rest in one go, which now locks only what the role was given or
// owns of the kinds not passed above.
const QByteArray kTheRest =
    "SELECT pg_catalog.format('REASSIGN OWNED BY %I TO %I', :'u', o.rolname) FROM pg_catalog.pg_database d "
    "JOIN pg_catalog.pg_roles o ON o.oid OPERATOR(pg_catalog.=) d.datdba "
    "WHERE d.datname OPERATOR(pg_catalog.=) pg_catalog.current_database() "
    "AND (NOT o.rolsuper OR :'kept' OPERATOR(pg_catalog.=) 'on') "
    "AND EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) :'u') \\gexec\n"
    "SELECT pg_catalog.format('DROP OWNED BY %I', rolname) "
    "FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) :'u' \\gexec\n";

QByteArray entered(const QString& user, const QString& database, bool kept)
{
    QStringList kinds;
    for (const char* kind : kPassedKinds)
        kinds << QLatin1Char('"') + QLatin1String(kind) + QLatin1Char('"');
    return sqlSet("u", user) + sqlSet("d", database) + sqlSet("kept", kept ? QStringLiteral("on") : QStringLiteral("off"))
           + sqlSet("kinds", QLatin1Char('{') + kinds.join(QLatin1Char(',')) + QLatin1Char('}'))
           + "\\connect :\"d\"\n";
}

} // namespace

QString dropOwnedIn(const QString& user, const QString& database, const QString& pinned, bool kept)
{
    QByteArray script = entered(user, database, kept);
    for (int batch = 0; batch < kBatchesPerRun; ++batch)
        script += "BEGIN;\n" + kToRun + " LIMIT " + QByteArray::number(kBatch) + " \\gexec\nCOMMIT;\n";
    script += "SELECT pg_catalog.count(*) FROM (" + kToRun + ") s;\n";
    // Each run leaves fewer; one that fails, or leaves as many as before,
    // leaves the rest to the last step, which says why.
    qlonglong before = -1;
    for (;;) {
        QByteArray left;
        if (!psqlRun(script, &left, pinned).error.isEmpty())
            break;
        bool ok = false;
        const qlonglong now = left.trimmed().toLongLong(&ok);
        if (!ok || now == 0 || now == before)
            break;
        before = now;
    }
    return accountPsql(entered(user, database, kept) + kTheRest, nullptr, pinned);
}

} // namespace kovo::hosting

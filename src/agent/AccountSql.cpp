#include "agent/AccountSql.h"

#include "common/Random.h"

namespace kovo::hosting {

QByteArray sqlSet(const char* name, const QString& value)
{
    return QByteArray("\\set ") + name + " '" + value.toLatin1() + "'\n";
}

QByteArray sqlExec(const char* statement, std::initializer_list<const char*> variables)
{
    QByteArray line = QByteArray("SELECT format('") + statement + '\'';
    for (const char* v : variables)
        line += QByteArray(", :'") + v + '\'';
    return line + ") \\gexec\n";
}

QByteArray dropScript(const QString& user)
{
    return sqlSet("u", user) + sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"u"})
           + sqlExec("DROP ROLE IF EXISTS %I", {"u"});
}

QString randomPassword()
{
    return randomUrlText(18);
}

} // namespace kovo::hosting

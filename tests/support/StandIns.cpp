#include "support/StandIns.h"

#include <QtGlobal>

#include <algorithm>

namespace kovo::test {

QString StandIns::dir(const QString& set)
{
    const QString source = qEnvironmentVariable("KOVO_SOURCE_DIR");
    if (source.isEmpty())
        qFatal("KOVO_SOURCE_DIR is not set: run the tests through ctest");
    return source + QStringLiteral("/tests/support/standins/") + set;
}

StandIns& StandIns::use(const QString& set)
{
    return folder(dir(set));
}

StandIns& StandIns::folder(const QString& path)
{
    m_folders.append(path);
    return *this;
}

StandIns& StandIns::log(const QString& file)
{
    return set(QStringLiteral("KOVO_STANDIN_LOG"), file);
}

StandIns& StandIns::fail(const QString& file)
{
    return set(QStringLiteral("KOVO_STANDIN_FAIL"), file);
}

StandIns& StandIns::slow(const QString& file)
{
    return set(QStringLiteral("KOVO_STANDIN_SLOW"), file);
}

StandIns& StandIns::dry()
{
    return set(QStringLiteral("KOVO_STANDIN_DRY"), QStringLiteral("1"));
}

StandIns& StandIns::show(const QString& file)
{
    return set(QStringLiteral("KOVO_STANDIN_SHOW"), file);
}

StandIns& StandIns::hang()
{
    return set(QStringLiteral("KOVO_STANDIN_HANG"), QStringLiteral("1"));
}

StandIns& StandIns::journal(const QString& file)
{
    return set(QStringLiteral("KOVO_STANDIN_JOURNAL"), file);
}

StandIns& StandIns::units(const QString& dir)
{
    return set(QStringLiteral("KOVO_STANDIN_UNITS"), dir);
}

StandIns& StandIns::quotaState(const QString& dir)
{
    return set(QStringLiteral("KOVO_QUOTA_STATE"), dir);
}

StandIns& StandIns::installerState(const QString& dir)
{
    return set(QStringLiteral("KOVO_INSTALLER_STATE"), dir);
}

StandIns& StandIns::securityState(const QString& dir)
{
    return set(QStringLiteral("KOVO_SEC_STATE"), dir);
}

StandIns& StandIns::set(const QString& name, const QString& value)
{
    // Appended, not replaced: applyTo and StandInScope insert in list order, so a later call for
    // the same name overrides an earlier one.
    m_variables.append({name, value});
    return *this;
}

StandIns& StandIns::only()
{
    m_only = true;
    return *this;
}

QString StandIns::path(const QString& rest) const
{
    // With only(), rest is ignored: folders "a" and "b" give "a:b" instead of "a:b:/usr/bin".
    if (m_only)
        return m_folders.join(QLatin1Char(':'));
    return (m_folders + QStringList{rest}).join(QLatin1Char(':'));
}

void StandIns::applyTo(QProcessEnvironment& env) const
{
    // PATH is left as it was when no folder was added, even after only().
    if (!m_folders.isEmpty())
        env.insert(QStringLiteral("PATH"), path(env.value(QStringLiteral("PATH"))));
    for (const auto& [name, value] : m_variables)
        env.insert(name, value);
}

StandInScope::StandInScope(const StandIns& standIns)
{
    if (!standIns.folders().isEmpty())
        put("PATH", standIns.path(qEnvironmentVariable("PATH")).toUtf8());
    for (const auto& [name, value] : standIns.variables())
        put(name.toUtf8(), value.toUtf8());
}

StandInScope::~StandInScope()
{
    // Last set, first restored: a name set twice gets its first old value back.
    std::for_each(m_saved.rbegin(), m_saved.rend(), [](const auto& saved) {
        if (saved.second)
            qputenv(saved.first.constData(), *saved.second);
        else
            qunsetenv(saved.first.constData());
    });
}

void StandInScope::put(const QByteArray& name, const QByteArray& value)
{
    std::optional<QByteArray> old;
    // An unset variable is saved as nullopt, so the destructor unsets it instead of setting it to
    // an empty value.
    if (qEnvironmentVariableIsSet(name.constData()))
        old = qgetenv(name.constData());
    m_saved.append({name, old});
    qputenv(name.constData(), value);
}

} // namespace kovo::test

#pragma once

#include "support/Program.h"
#include "support/RawHttp.h"
#include "support/TestDb.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kovo::test {

// A free TCP port on 127.0.0.1 at the time of the call.
quint16 freePort();

// The real kovo-web on a fresh migrated database, started through the
// shared harness, with its log in a file.
class Panel {
public:
    // extraIni: more configuration lines (sections included).
    explicit Panel(const QString& tag, const QString& extraIni = QString());
    ~Panel();

    // env: variables for kovo-web, as in Program::env.
    bool start(const QStringList& env = QStringList());
    void stop();
    bool ok() const { return m_db != nullptr; }
    TempDatabase& db() { return *m_db; }
    quint16 port() const { return m_port; }
    // The running kovo-web's process id; 0 when it is not running.
    qint64 pid() const { return m_program ? m_program->processId() : 0; }
    QString log() const;
    // Its configuration file, to change before start().
    QString configPath() const { return m_config; }

    // A login made by the real kovo-admin; its id.
    int addLogin(const QString& name, const QString& password,
                 const QString& role = QStringLiteral("maintainer"));
    // The real kovo-admin run on this panel's configuration.
    Finished admin(const QStringList& args, const QByteArray& input = QByteArray());
    // A hosting account row (with its site) linked to the customer login.
    void linkAccount(int userId, const QString& account, const QString& domain);

    // One request as the browser front-end sends it (X-KOVO on POSTs).
    HttpAnswer get(const QString& path, const QString& token = QString());
    // The worst round trip of a few GETs of `path` in a row, each answered
    // `status`, or -1: what it takes alone on this machine, which bounds of
    // "answered meanwhile" add to.
    qint64 worstGetMs(const QString& path, const QString& token, int status = 200);
    HttpAnswer post(const QString& path, const QByteArray& body, const QString& token = QString(),
                    int timeoutMs = 10000);
    // Any request with exactly these extra header lines, from the local
    // address `source` when one is given.
    HttpAnswer request(const QByteArray& method, const QString& path, const QByteArray& body,
                       const QString& token, const QList<QByteArray>& headerLines,
                       int timeoutMs = 10000, const QString& source = QString());
    // The token of a fresh session, empty when sign-in failed.
    QString signIn(const QString& name, const QString& password);

    // One value of a query through psql.
    QString sql(const QString& statement);

private:
    std::unique_ptr<TempDatabase> m_db;
    QString m_config;
    quint16 m_port = 0;
    std::unique_ptr<Program> m_program;
};

// The notifications of `channel` the listener heard before now, fenced by
// one the test sends itself (a session's are heard in commit order), and
// forgotten; -1 when the fence never came.
int notifiedBefore(Panel& panel, NotifyListener& listener, const QString& channel);

// Moves the wall clock of a kovo-web started with libkvt_clockshift.so
// (ClockShift.cpp) by writing the seconds to its KOVO_CLOCK_SHIFT_FILE.
void writeClockShift(const QString& file, qint64 seconds);

// The token carried by a Set-Cookie value of the session cookie.
QString cookieToken(const QByteArray& setCookie);

// {"ok": false, "error": error}: an agent's refusal, and the file manager's.
QJsonObject refusal(const QString& error);
// A request body.
QByteArray compact(const QJsonObject& o);

} // namespace kovo::test

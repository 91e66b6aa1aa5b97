// Customer logins of a hosting account: linking a login (made on first use,
// with a generated password shown once) and unlinking it.
#include "web/Hosting.h"

#include "common/Db.h"
#include "common/Password.h"
#include "common/Random.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QVariant>

namespace kovo {

namespace {

// 15 random bytes: 20 characters of base64url.
constexpr int kLoginPasswordBytes = 15;

const QRegularExpression& loginRule()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]{3,64}$"));
    return re;
}

// The customer login the body names, once the account and the name pass.
struct NamedLogin {
    int accountId = 0;
    QString name; // as stored when the login exists, else as typed
    int id = 0; // 0 when no login has the name
};

// The account and the login of the call, or the refusal.
std::optional<http::Response> namedLogin(const WebApp::Call& call, NamedLogin* out)
{
    const std::optional<int> account = hosting::accountId(call.account);
    if (!account)
        return hosting::noSuchAccount();
    out->accountId = *account;
    out->name = call.field("login").trimmed();
    if (!loginRule().match(out->name).hasMatch())
        return refusal(
            QStringLiteral("login name: 3 to 64 letters, digits, dot, dash or underscore"), 400);
    QSqlQuery found;
    found.prepare(
        QStringLiteral("SELECT id, role, username FROM kovo.users WHERE lower(username) = lower(?)"));
    found.addBindValue(out->name);
    if (!db::exec(found) || !found.next())
        return std::nullopt;
    if (found.value(1).toString() != QLatin1String("customer"))
        return refusal(QStringLiteral("%1 is a maintainer login; customer access is for "
                                      "customer logins")
                           .arg(out->name),
                       400);
    out->id = found.value(0).toInt();
    // Names are one whatever their capitals: the answer and the audit give
    // the stored one.
    out->name = found.value(2).toString();
    return std::nullopt;
}

} // namespace

http::Response WebApp::loginAdd(const Call& call)
{
    NamedLogin login;
    if (const auto refused = namedLogin(call, &login))
        return *refused;
    const bool created = login.id == 0;
    // The new login and its link together, or neither.
    db::Transaction t;
    if (!t.begin())
        return refusal(QStringLiteral("could not create the login"), 500);
    QString password;
    if (created) {
        password = randomUrlText(kLoginPasswordBytes);
        QSqlQuery& add = t.query();
        add.prepare(QStringLiteral("INSERT INTO kovo.users (username, password_hash, role) "
                                   "VALUES (?, ?, 'customer') RETURNING id"));
        add.addBindValue(login.name);
        add.addBindValue(password::hash(password));
        if (!db::exec(add) || !add.next())
            return refusal(QStringLiteral("could not create the login"), 500);
        login.id = add.value(0).toInt();
    }
    QSqlQuery& link = t.query();
    link.prepare(QStringLiteral("INSERT INTO kovo.account_access (user_id, account_id) "
                                "VALUES (?, ?) ON CONFLICT DO NOTHING"));
    link.addBindValue(login.id);
    link.addBindValue(login.accountId);
    if (!db::exec(link) || !t.commit())
        return refusal(QStringLiteral("could not link the login"), 500);
    audit(call.user->id, QStringLiteral("hosting_login_add"),
          {{QStringLiteral("username"), call.account},
           {QStringLiteral("login"), login.name},
           {QStringLiteral("created"), created}},
          call.req.remoteAddr);
    QJsonObject answer{{QStringLiteral("ok"), true},
                       {QStringLiteral("login"), login.name},
                       {QStringLiteral("created"), created}};
    if (created)
        answer.insert(QStringLiteral("password"), password);
    return http::Response::json(answer);
}

http::Response WebApp::loginRemove(const Call& call)
{
    NamedLogin login;
    if (const auto refused = namedLogin(call, &login))
        return *refused;
    if (login.id == 0)
        return refusal(QStringLiteral("no such login"), 404);
    db::Transaction t;
    if (!t.begin())
        return refusal(QStringLiteral("could not remove the login"), 500);
    QSqlQuery& unlink = t.query();
    unlink.prepare(
        QStringLiteral("DELETE FROM kovo.account_access WHERE user_id = ? AND account_id = ?"));
    unlink.addBindValue(login.id);
    unlink.addBindValue(login.accountId);
    if (!db::exec(unlink) || !hosting::dropUnlinkedLogin(t.query(), login.id) || !t.commit())
        return refusal(QStringLiteral("could not remove the login"), 500);
    endRevokedStreams();
    audit(call.user->id, QStringLiteral("hosting_login_remove"),
          {{QStringLiteral("username"), call.account}, {QStringLiteral("login"), login.name}},
          call.req.remoteAddr);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace kovo

// The file manager: every operation is one `files` request to the agent,
// which works as the account's own user inside its home. File contents pass
// through the transfer folder both ways.
#include "web/Hosting.h"
#include "web/Sessions.h"
#include "web/Transfer.h"
#include "web/WebApp.h"

#include "common/TransferName.h"
#include "http/Limits.h"

#include <QFile>

#include <memory>
#include <utility>

#include <sys/statvfs.h>

namespace kovo {

namespace {

constexpr int kListMs = 30000;
constexpr int kChangeMs = 120000;
constexpr int kTransferMs = 300000;

// The operations of POST /api/files/op; the others have routes of their own.
const QStringList& editorOps()
{
    static const QStringList ops{QStringLiteral("read"), QStringLiteral("write"),
                                 QStringLiteral("mkdir"), QStringLiteral("rename"),
                                 QStringLiteral("delete")};
    return ops;
}

http::Response passOn(const QJsonObject& reply)
{
    if (replyOk(reply))
        return http::Response::json(reply);
    return agentFailed(reply);
}

// The name offered to the browser: the path's last part in plain ASCII.
QString downloadName(const QString& path)
{
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    for (QChar& c : name) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
            || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == ' ' || u == '-';
        if (!plain)
            c = QLatin1Char('_');
    }
    return name.isEmpty() ? QStringLiteral("download") : name;
}

QString queryPath(const WebApp::Call& call)
{
    return call.req.query.value(QStringLiteral("path"));
}

// The agent's arguments: the account, the path and the operation (when given).
QJsonObject agentArgs(const WebApp::Call& call, const QString& path, const char* op)
{
    QJsonObject args{{QStringLiteral("username"), call.account}, {QStringLiteral("path"), path}};
    if (*op)
        args.insert(QStringLiteral("op"), QLatin1String(op));
    return args;
}

// Who made a change, for its audit row once the agent has answered.
struct Audited {
    int userId = 0;
    QString ip;
};

Audited auditedBy(const WebApp::Call& call)
{
    return Audited{call.user->id, call.req.remoteAddr};
}

// Written when the agent has answered, also when the browser has gone.
void auditFiles(WebApp& app, const Audited& by, const QString& action, QJsonObject detail,
                const QJsonObject& reply)
{
    detail.insert(QStringLiteral("ok"), reply.value(QLatin1String("ok")));
    app.audit(by.userId, action, detail, by.ip);
}

// A transfer's places: the account's (its maintainers have places of their
// own, which its customers cannot fill) and, for a customer, its login's (its
// accounts together, and all customers together short of the whole, which
// keeps the rest for maintainers). Null, with the refusal's text, when one
// of them is full.
Allowance::Ticket transferPlace(Allowance& byAccount, Allowance& byLogin,
                                const WebApp::User& user, const QString& account,
                                const char* what, QString* refused)
{
    const bool customer = !user.isMaintainer();
    const QString key = WebApp::accountPlaceKey(account, !customer);
    const QString login = QString::number(user.id);
    Allowance::Ticket forAccount = byAccount.take(key);
    Allowance::Ticket forLogin =
        forAccount && customer ? byLogin.take(login) : Allowance::Ticket();
    if (forAccount && (!customer || forLogin))
        return std::make_shared<std::pair<Allowance::Ticket, Allowance::Ticket>>(
            std::move(forAccount), std::move(forLogin));
    forAccount.reset();
    const QString kind = QLatin1String(what);
    *refused = byAccount.full(key) ? QStringLiteral("too many %1 for this account at once").arg(kind)
        : customer && byLogin.full(login)
        ? QStringLiteral("too many %1 for this login at once").arg(kind)
        : QStringLiteral("too many %1 at once").arg(kind);
    return nullptr;
}

// Space counted as taken while it lives: what a download in the agent may
// still write into the transfer folder.
class Promised {
public:
    Promised(files::Unwritten counter, qint64 bytes) : m_counter(std::move(counter)), m_bytes(bytes)
    {
        *m_counter += m_bytes;
    }
    ~Promised() { *m_counter -= m_bytes; }
    Promised(const Promised&) = delete;
    Promised& operator=(const Promised&) = delete;

private:
    files::Unwritten m_counter;
    qint64 m_bytes;
};

} // namespace

http::BodyTarget WebApp::uploadSink(const http::Request& req)
{
    if (req.path != QLatin1String("/api/files/upload") || !sameOrigin(req))
        return {};
    const std::optional<User> user = currentUser(req);
    const QString account = accountInQuery(req);
    if (!user || !mayAccount(*user, account))
        return {};
    QString refused;
    Allowance::Ticket place =
        transferPlace(m_uploads, m_uploadsByLogin, *user, account, "uploads", &refused);
    if (!place)
        return http::BodyTarget::refused(secured(refusal(refused, 429), false));
    // The reader has checked the length. A folder that cannot be looked at
    // fails as the upload's file.
    const qint64 length = req.headers.value(QByteArrayLiteral("content-length")).toLongLong();
    if (!roomFor(length))
        return http::BodyTarget::refused(
            secured(refusal(QStringLiteral("not enough free disk space for this upload"), 507),
                    false));
    return http::BodyTarget(
        std::make_shared<files::Upload>(m_transferDir, place, m_unwritten, length));
}

bool WebApp::roomFor(qint64 bytes) const
{
    struct statvfs fs {};
    return ::statvfs(QFile::encodeName(m_transferDir).constData(), &fs) != 0
        || qint64(fs.f_bavail) * qint64(fs.f_frsize) - *m_unwritten - bytes
        >= kTransferReserveBytes;
}

http::Response WebApp::filesList(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    return agentLater(call, QStringLiteral("files"), agentArgs(call, queryPath(call), "list"),
                      kListMs, passOn);
}

http::Response WebApp::filesOp(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    const QString path = call.field("path");
    const QString op = call.field("op");
    if (!editorOps().contains(op))
        return refusal(QStringLiteral("unknown file operation"), 400);
    QJsonObject args = agentArgs(call, path, "");
    args.insert(QStringLiteral("op"), op);
    QJsonObject detail{{QStringLiteral("username"), call.account}, {QStringLiteral("path"), path}};
    const QJsonValue to = call.body().value(QLatin1String("to"));
    if (op == QLatin1String("rename")) {
        args.insert(QStringLiteral("to"), to);
        detail.insert(QStringLiteral("to"), to);
    } else if (op == QLatin1String("write")) {
        args.insert(QStringLiteral("content"), call.body().value(QLatin1String("content")));
    }
    if (op == QLatin1String("read"))
        return agentLater(call, QStringLiteral("files"), args, kChangeMs, passOn);
    const Audited audited = auditedBy(call);
    return agentLater(call, QStringLiteral("files"), args, kChangeMs,
                      [this, audited, op, detail](const QJsonObject& reply) {
                          // What the panel changed in a home is measured again.
                          hosting::wakeUsage();
                          auditFiles(*this, audited, QStringLiteral("files_") + op, detail, reply);
                          return passOn(reply);
                      });
}

http::Response WebApp::filesUpload(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    // The body is already in its transfer file (uploadSink).
    const auto upload = std::dynamic_pointer_cast<files::Upload>(call.req.sink);
    if (!upload || !upload->stored())
        return refusal(QStringLiteral("cannot store the upload; is ") + m_transferDir
                           + QStringLiteral(" writable for kovo-web?"),
                       500);
    const QString path = queryPath(call);
    QJsonObject args = agentArgs(call, path, "upload");
    args.insert(QStringLiteral("transfer"), upload->name());
    const QJsonObject detail{{QStringLiteral("username"), call.account},
                             {QStringLiteral("path"), path},
                             {QStringLiteral("size"), upload->size()}};
    const Audited audited = auditedBy(call);
    return agentLater(call, QStringLiteral("files"), args, kTransferMs,
                      [this, audited, detail, upload](const QJsonObject& reply) {
                          // Gone also when the agent never took it.
                          upload->remove();
                          hosting::wakeUsage();
                          auditFiles(*this, audited, QStringLiteral("files_upload"), detail, reply);
                          return passOn(reply);
                      });
}

http::Response WebApp::filesDownload(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    // The places are held from the agent's work until the file is sent or
    // dropped: taken out of their holder when the reply comes, so they go
    // with the file, not with the copies of the reply's handler. Until then
    // the largest file the agent may write counts as taken.
    QString refused;
    Allowance::Ticket taken =
        transferPlace(m_downloads, m_downloadsByLogin, *call.user, call.account, "downloads",
                      &refused);
    if (!taken)
        return refusal(refused, 429);
    if (!roomFor(http::kMaxUploadBytes))
        return refusal(QStringLiteral("not enough free disk space for this download"), 507);
    struct Held {
        Allowance::Ticket place;
        std::unique_ptr<Promised> space;
    };
    auto held = std::make_shared<Held>(
        Held{std::move(taken), std::make_unique<Promised>(m_unwritten, http::kMaxUploadBytes)});
    const QString path = queryPath(call);
    const QString folder = m_transferDir;
    return agentLater(
        call, QStringLiteral("files"), agentArgs(call, path, "download"), kTransferMs,
        [folder, path, held](const QJsonObject& reply) {
            Allowance::Ticket place = std::move(held->place);
            // What the agent wrote is on the disk now.
            held->space.reset();
            if (!replyOk(reply))
                return agentFailed(reply);
            const QString transfer = reply.value(QLatin1String("transfer")).toString();
            if (!files::validTransferName(transfer))
                return refusal(QStringLiteral("bad transfer"), 502);
            const std::shared_ptr<files::Outgoing> file =
                files::openDownload(folder, transfer, http::kMaxUploadBytes, std::move(place));
            if (!file)
                return refusal(QStringLiteral("the file did not arrive"), 502);
            http::Response r;
            // Sent from the file as the browser takes it, never held whole.
            r.headers.insert(QByteArrayLiteral("Content-Length"), QByteArray::number(file->left));
            r.stream = [file](QTcpSocket* socket) { files::sendDownload(socket, file); };
            r.contentType = QByteArrayLiteral("application/octet-stream");
            r.headers.insert(QByteArrayLiteral("Content-Disposition"),
                             "attachment; filename=\"" + downloadName(path).toLatin1() + '"');
            return r;
        });
}

http::Response WebApp::filesUnknown(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    return refusal(QStringLiteral("not found"), 404);
}

} // namespace kovo

// The file manager: every operation is one `files` request to the agent,
// which works as the account's own user inside its home. File contents pass
// through the transfer folder both ways.
#include "web/Sessions.h"
#include "web/Transfer.h"
#include "web/WebApp.h"

#include "common/Db.h"
#include "common/TransferName.h"
#include "http/Limits.h"

#include <QJsonDocument>
#include <QSqlQuery>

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

bool isAccount(const QString& username)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT 1 FROM kovo.accounts WHERE username = ?"));
    q.addBindValue(username);
    return db::exec(q) && q.next();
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

} // namespace

std::shared_ptr<http::BodySink> WebApp::uploadSink(const http::Request& req)
{
    if (req.path != QLatin1String("/api/files/upload") || !sameOrigin(req))
        return nullptr;
    const std::optional<User> user = currentUser(req);
    if (!user || !mayAccount(*user, req.query.value(QStringLiteral("user")).toLower()))
        return nullptr;
    return std::make_shared<files::Upload>(m_transferDir);
}

http::Response WebApp::filesAction(const http::Request& req, const User& user,
                                   const QString& action)
{
    const QJsonObject body = req.method == "POST" && action == QLatin1String("op")
        ? QJsonDocument::fromJson(req.body).object()
        : QJsonObject();
    const QString username = (body.isEmpty() ? req.query.value(QStringLiteral("user"))
                                             : body.value(QLatin1String("username")).toString())
                                 .toLower();
    const QString path = body.isEmpty() ? req.query.value(QStringLiteral("path"))
                                        : body.value(QLatin1String("path")).toString();
    if (!isAccount(username))
        return refused(QStringLiteral("no such account"), 404);

    QJsonObject args{{QStringLiteral("username"), username}, {QStringLiteral("path"), path}};
    const int userId = user.id;
    const QString ip = req.remoteAddr;
    // Written when the agent has answered, also when the browser has gone.
    auto auditFor = [this, userId, ip](const QString& auditAction, QJsonObject detail,
                                       const QJsonObject& reply) {
        detail.insert(QStringLiteral("ok"), reply.value(QLatin1String("ok")));
        audit(userId, auditAction, detail, ip);
    };

    if (action == QLatin1String("list")) {
        args.insert(QStringLiteral("op"), QStringLiteral("list"));
        return agentLater(QStringLiteral("files"), args, kListMs, passOn);
    }

    if (action == QLatin1String("op")) {
        const QString op = body.value(QLatin1String("op")).toString();
        if (!editorOps().contains(op))
            return refused(QStringLiteral("unknown file operation"), 400);
        args.insert(QStringLiteral("op"), op);
        QJsonObject detail{{QStringLiteral("username"), username}, {QStringLiteral("path"), path}};
        if (op == QLatin1String("rename")) {
            args.insert(QStringLiteral("to"), body.value(QLatin1String("to")));
            detail.insert(QStringLiteral("to"), body.value(QLatin1String("to")));
        } else if (op == QLatin1String("write")) {
            args.insert(QStringLiteral("content"), body.value(QLatin1String("content")));
        }
        if (op == QLatin1String("read"))
            return agentLater(QStringLiteral("files"), args, kChangeMs, passOn);
        return agentLater(QStringLiteral("files"), args, kChangeMs,
                          [auditFor, op, detail](const QJsonObject& reply) {
                              auditFor(QStringLiteral("files_") + op, detail, reply);
                              return passOn(reply);
                          });
    }

    if (action == QLatin1String("upload")) {
        // The body is already in its transfer file (uploadSink).
        const auto upload = std::dynamic_pointer_cast<files::Upload>(req.sink);
        if (!upload || !upload->stored())
            return refused(QStringLiteral("cannot store the upload; is ") + m_transferDir
                               + QStringLiteral(" writable for kovo-web?"),
                           500);
        args.insert(QStringLiteral("op"), QStringLiteral("upload"));
        args.insert(QStringLiteral("transfer"), upload->name());
        const QJsonObject detail{{QStringLiteral("username"), username},
                                 {QStringLiteral("path"), path},
                                 {QStringLiteral("size"), upload->size()}};
        return agentLater(QStringLiteral("files"), args, kTransferMs,
                          [auditFor, detail, upload](const QJsonObject& reply) {
                              // Gone also when the agent never took it.
                              upload->remove();
                              auditFor(QStringLiteral("files_upload"), detail, reply);
                              return passOn(reply);
                          });
    }

    if (action == QLatin1String("download")) {
        args.insert(QStringLiteral("op"), QStringLiteral("download"));
        const QString folder = m_transferDir;
        return agentLater(
            QStringLiteral("files"), args, kTransferMs, [folder, path](const QJsonObject& reply) {
                if (!replyOk(reply))
                    return agentFailed(reply);
                const QString transfer = reply.value(QLatin1String("transfer")).toString();
                if (!files::validTransferName(transfer))
                    return refused(QStringLiteral("bad transfer"), 502);
                http::Response r;
                if (!files::takeDownload(folder, transfer, http::kMaxUploadBytes, &r.body))
                    return refused(QStringLiteral("the file did not arrive"), 502);
                r.contentType = QByteArrayLiteral("application/octet-stream");
                r.headers.insert(QByteArrayLiteral("Content-Disposition"),
                                 "attachment; filename=\"" + downloadName(path).toLatin1() + '"');
                return r;
            });
    }

    return refused(QStringLiteral("not found"), 404);
}

} // namespace kovo

#include "agent/Files.h"

#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/FilesTransfer.h"
#include "agent/Reply.h"
#include "agent/UnixUsers.h"

#include <QJsonDocument>

namespace kovo::files {

namespace {

// Fixed here, never read from the configuration: kovo-web's files/transfer_dir
// must name the same folder.
const QString kTransfer = QStringLiteral("/var/lib/kovodesk/transfer");

const QStringList& operations()
{
    static const QStringList ops{
        QStringLiteral("list"),   QStringLiteral("read"),   QStringLiteral("write"),
        QStringLiteral("mkdir"),  QStringLiteral("rename"), QStringLiteral("delete"),
        QStringLiteral("upload"), QStringLiteral("download")};
    return ops;
}

QString text(const QJsonObject& args, const char* key)
{
    return args.value(QLatin1String(key)).toString();
}

// Moving up to 256 MiB or deleting a big tree may take a while: those get the
// runner's own limit. The other operations are bounded by small limits of
// their own, so they keep the short limit of an account's commands: a
// customer who stops their own helper must not hold their account's later
// requests for minutes.
process::Options helperRun(const QString& op, const QByteArray& input)
{
    static const QStringList slow{QStringLiteral("upload"), QStringLiteral("download"),
                                  QStringLiteral("delete")};
    process::Options options;
    options.input = input;
    options.finishMs = slow.contains(op) ? process::kFinishMs : hosting::kAsUserMs;
    return options;
}

// The helper streams the file into a new transfer file; the client sees the
// helper's own message, without the runner's "runuser failed: ".
QJsonObject download(const QString& user, const QStringList& command)
{
    Download file = newDownload(kTransfer);
    if (file.fd < 0)
        return reply::fail(QStringLiteral("cannot start"));
    process::Options options = helperRun(QStringLiteral("download"), QByteArray());
    options.outputFd = file.fd;
    const QString failed = hosting::asUser(user, command, options);
    if (!failed.isEmpty()) {
        discard(&file);
        const qsizetype cut = failed.lastIndexOf(QLatin1String(": "));
        return reply::fail(cut < 0 ? failed : failed.mid(cut + 2));
    }
    qint64 size = 0;
    const QString error = handOver(&file, kTransfer, &size);
    if (!error.isEmpty())
        return reply::fail(error);
    QJsonObject answer = reply::ok(QStringLiteral("transfer"), file.name);
    answer.insert(QStringLiteral("size"), size);
    return answer;
}

} // namespace

QJsonObject command(const QJsonObject& args, const QString& program)
{
    QString user;
    const QString check = hosting::checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    UnixUser entry;
    if (!findUser(user, &entry))
        return reply::fail(QStringLiteral("no such user"));
    const QString op = text(args, "op");
    if (!operations().contains(op))
        return reply::fail(QStringLiteral("unknown file operation"));

    QStringList command{program, QStringLiteral("--files"), op, entry.home, text(args, "path")};
    if (op == QLatin1String("rename"))
        command.append(text(args, "to"));
    // No file name holds a zero byte, and an argument would end at it: the
    // helper would act on the part before it.
    for (qsizetype i = 4; i < command.size(); ++i)
        if (command.at(i).contains(QChar(0)))
            return reply::fail(QStringLiteral("that path is outside the account's home"));
    QByteArray input;
    if (op == QLatin1String("upload")) {
        const QString error = takeUpload(kTransfer, text(args, "transfer"), &input);
        if (!error.isEmpty())
            return reply::fail(error);
    } else if (op == QLatin1String("write")) {
        input = text(args, "content").toUtf8();
    }
    if (op == QLatin1String("download"))
        return download(user, command);

    QByteArray output;
    const QString failed = hosting::asUser(user, command, helperRun(op, input), &output);
    if (!failed.isEmpty())
        return reply::fail(failed);
    const QJsonObject answer = QJsonDocument::fromJson(output).object();
    if (answer.isEmpty())
        return reply::fail(QStringLiteral("the file helper gave no answer"));
    return answer;
}

} // namespace kovo::files

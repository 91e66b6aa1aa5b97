#include "agent/files/Files.h"

#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/files/FilesTransfer.h"
#include "agent/Reply.h"
#include "agent/users/UnixUsers.h"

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

// The longest a listing's entry can be written: a name of 255 bytes, each
// escaped to at most six ("\u001f"), and the other members.
constexpr qint64 kMaxEntryAnswer = 2048;
// Room for an answer's own members and a message around what it carries.
constexpr qint64 kAnswerFrame = 65536;

// Moving up to 256 MiB or deleting a big tree may take a while: those get the
// runner's own limit. The other operations are bounded by small limits of
// their own, so they keep the short limit of an account's commands: a
// customer who stops their own helper must not hold their account's later
// requests for minutes. What each may write is bounded by the longest answer
// it can give (text escaped at most six bytes a byte), since the account can
// take over its helper and write through it.
process::Options helperRun(const QString& op, const QByteArray& input)
{
    static const QStringList slow{QStringLiteral("upload"), QStringLiteral("download"),
                                  QStringLiteral("delete")};
    process::Options options;
    options.input = input;
    options.finishMs = slow.contains(op) ? process::kFinishMs : hosting::kAsUserMs;
    if (op == QLatin1String("list"))
        options.maxOutput = kMaxEntries * kMaxEntryAnswer + kAnswerFrame;
    else if (op == QLatin1String("read"))
        options.maxOutput = 6 * kMaxText + kAnswerFrame;
    else if (op == QLatin1String("download"))
        options.maxOutput = kMaxTransfer;
    return options;
}

// The helper streams the file through a pipe, which the agent copies into a
// new transfer file: the helper never holds the file, so nothing the account
// writes through the helper lands there past 256 MiB. The client sees the
// helper's own message, without the runner's "runuser failed: ".
QJsonObject download(const QString& user, const QStringList& command)
{
    Download file = newDownload(kTransfer);
    if (file.fd < 0)
        return reply::fail(QStringLiteral("cannot start"));
    process::Options options = helperRun(QStringLiteral("download"), QByteArray());
    options.outputFd = file.fd;
    QString shut;
    const process::Result result = hosting::runAsUser(user, command, options, &shut);
    const QString failed = !shut.isEmpty()        ? shut
                           : result.overflowed  ? QStringLiteral("the file grew past 256 MiB while it was read")
                           : result.copyFailed ? QStringLiteral("cannot read it")
                                               : process::failure(QStringLiteral("runuser"), result);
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

    QString shut;
    const process::Result result = hosting::runAsUser(user, command, helperRun(op, input), &shut);
    if (!shut.isEmpty())
        return reply::fail(shut);
    if (result.overflowed)
        return reply::fail(QStringLiteral("the file helper's answer was too long"));
    const QString failed = process::failure(QStringLiteral("runuser"), result);
    if (!failed.isEmpty())
        return reply::fail(failed);
    const QJsonObject answer = QJsonDocument::fromJson(result.output).object();
    if (answer.isEmpty())
        return reply::fail(QStringLiteral("the file helper gave no answer"));
    return answer;
}

} // namespace kovo::files

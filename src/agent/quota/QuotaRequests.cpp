/*
 * Serves the quota requests: status reports the /home mount and whether quotas are supported and
 * on, enable turns user quotas on for an ext4 /home, and set applies one account's limit through
 * setLimit. enable changes the host in a fixed order: packages, the quota_v2 module, fstab,
 * remount, quotacheck, quotaon. When one of the last three fails, fstab is put back from the
 * backup addToFstab made and the mount is remounted. Every other file system type gets a reason
 * text instead of changes.
 */
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/quota/Quota.h"
#include "agent/quota/QuotaFstab.h"
#include "agent/Reply.h"

#include <QJsonValue>
#include <QSysInfo>

#include <cmath>

namespace kovo::quota {

namespace {

using hosting::run;

// 100 × 1024 × 1024 MiB; in KiB that is 107374182400, which needs 64 bits.
constexpr int kMaxMb = 104857600;

const QString kExt4 = QStringLiteral("ext4");

QString unsupportedReason(const QString& fsType)
{
    if (fsType == QLatin1String("xfs"))
        return QStringLiteral("XFS needs the uquota mount option, which on the root filesystem "
                              "means a reboot; not automated yet");
    return QStringLiteral("hard quotas are automated for ext4 only so far");
}

// dpkg-query prints exactly "install ok installed" only for a fully installed package; when the
// query fails, out stays empty and the package counts as absent.
bool installed(const QString& package)
{
    QByteArray out;
    hosting::runParsed(QStringLiteral("dpkg-query"),
                       {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), package}, &out);
    return out.trimmed() == "install ok installed";
}

bool quotasOn()
{
    return installed(QStringLiteral("quota")) && enabled();
}

} // namespace

QJsonObject status(const QJsonObject& /*args*/)
{
    const Mount mount = homeMount();
    const bool supported = mount.fsType == kExt4;
    // enabled is reported even when the file system is not supported.
    QJsonObject result{{QStringLiteral("ok"), true},
                       {QStringLiteral("mount"), mount.target},
                       {QStringLiteral("fsType"), mount.fsType},
                       {QStringLiteral("supported"), supported},
                       {QStringLiteral("enabled"), quotasOn()}};
    if (!supported)
        result.insert(QStringLiteral("reason"), unsupportedReason(mount.fsType));
    return result;
}

QJsonObject enable(const QJsonObject& /*args*/)
{
    const Mount mount = homeMount();
    if (mount.fsType != kExt4)
        return reply::fail(unsupportedReason(mount.fsType));
    if (quotasOn())
        return reply::ok(QStringLiteral("already"), true);

    // The extra modules package is named after the running kernel's release;
    // linux-image-extra-virtual is added only where linux-image-virtual is installed.
    QStringList packages{QStringLiteral("quota"),
                         QStringLiteral("linux-modules-extra-") + QSysInfo::kernelVersion()};
    if (installed(QStringLiteral("linux-image-virtual")))
        packages << QStringLiteral("linux-image-extra-virtual");
    // Run through env so apt-get gets DEBIAN_FRONTEND=noninteractive and asks no questions.
    QString error = run(QStringLiteral("env"),
                        QStringList{QStringLiteral("DEBIAN_FRONTEND=noninteractive"),
                                    QStringLiteral("apt-get"), QStringLiteral("install"),
                                    QStringLiteral("-yq")}
                            + packages);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("installing %1 failed: %2")
                        .arg(packages.join(QStringLiteral(", ")), error));
    error = run(QStringLiteral("modprobe"), {QStringLiteral("quota_v2")});
    if (!error.isEmpty())
        return reply::fail(error);

    QString backup;
    // backup stays empty when fstab already carried the options, and then there is nothing to
    // restore.
    error = addToFstab(mount.target, &backup);
    if (!error.isEmpty())
        return reply::fail(error);

    // The remount makes the new fstab options take effect; quotacheck then creates the user quota
    // file (-c, -u) without remounting read-only (-m), and only then can quotaon switch quotas on.
    const QStringList remount{QStringLiteral("-o"), QStringLiteral("remount"), mount.target};
    const QList<QPair<QString, QStringList>> steps{
        {QStringLiteral("mount"), remount},
        {QStringLiteral("quotacheck"), {QStringLiteral("-cum"), mount.target}},
        {QStringLiteral("quotaon"), {QStringLiteral("-u"), mount.target}},
    };
    for (const auto& [program, arguments] : steps) {
        error = run(program, arguments);
        if (error.isEmpty())
            continue;
        // Options that were there before are left alone.
        if (backup.isEmpty())
            return reply::fail(error);
        // Say it was put back only when it was; then the options leave the mount too.
        if (!restoreFstab(backup))
            return reply::fail(error + QStringLiteral(" (/etc/fstab not restored; its copy is %1)").arg(backup));
        // This remount's result is not checked; the reply still reports the step's error.
        run(QStringLiteral("mount"), remount);
        return reply::fail(error + QStringLiteral(" (/etc/fstab restored)"));
    }

    QJsonObject result{{QStringLiteral("ok"), true}, {QStringLiteral("mount"), mount.target}};
    if (!backup.isEmpty())
        result.insert(QStringLiteral("fstabBackup"), backup);
    return result;
}

QJsonObject set(const QJsonObject& args)
{
    QString user;
    const QString error = hosting::checkExisting(args, &user);
    if (!error.isEmpty())
        return reply::fail(error);
    if (!enabled())
        return reply::fail(QStringLiteral("hard quotas are off"));
    // Not a whole number (or not a number) reads as 0. A whole number beyond
    // 32 bits is out of range like any other: read as 0 it would lift the limit.
    const QJsonValue value = args.value(QStringLiteral("mb"));
    // A whole number is range-checked before toInt: 5000000000 or -1 are refused. A fraction such
    // as 1.5, a missing "mb" or a non-number reaches toInt as 0, which lifts the limit.
    const double number = value.toDouble();
    if (std::trunc(number) == number && (number < 0 || number > kMaxMb))
        return reply::fail(QStringLiteral("limit out of range"));
    const int mb = value.toInt(0);

    const QString failed = setLimit(user, mb);
    if (!failed.isEmpty())
        return reply::fail(failed);
    return reply::ok();
}

QString setLimit(const QString& user, int mb)
{
    // In KiB, 64-bit: the largest limit overflows 32 bits.
    const qint64 hard = qint64(mb) * 1024;
    // Soft is 90 % of the hard limit in KiB: 100 MiB gives hard 102400 and soft 92160; 1 MiB gives
    // 1024 and 921 after integer division. The two zeros leave inodes unlimited.
    const qint64 soft = qint64(mb) * 9216 / 10;
    return run(QStringLiteral("setquota"),
               {QStringLiteral("-u"), user, QString::number(soft), QString::number(hard),
                QStringLiteral("0"), QStringLiteral("0"), homeMount().target});
}

} // namespace kovo::quota

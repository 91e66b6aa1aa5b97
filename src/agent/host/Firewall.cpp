/*
 * Reads and changes the ufw firewall while keeping SSH reachable. Each path that could cut SSH off
 * reads sshd's ports first. firewallEnable allows those ports before the default-deny policy is
 * applied, and firewallDelete refuses any rule that parseUfwStatus marks as SSH. Rule numbers come
 * from "ufw status numbered" as read during the same request. The handlers stop at the first
 * failing ufw call and return its error.
 */
#include "agent/host/Security.h"

#include "agent/Reply.h"
#include "agent/host/SecurityParse.h"
#include "agent/host/SecurityTables.h"
#include "agent/host/SecurityTools.h"

#include <QJsonArray>

namespace kovo::security {

namespace {

const QString kUfw = QStringLiteral("ufw");

// Only the error text is kept; ufw's output is dropped.
QString ufw(const QStringList& arguments)
{
    return runTool(kUfw, arguments).error;
}

// The status with the SSH ports already read.
QJsonObject statusWith(const QStringList& ports)
{
    const bool present = installed(kUfw);
    QJsonObject reply{
        {QStringLiteral("ok"), true},
        {QStringLiteral("installed"), present},
        {QStringLiteral("sshPort"), ports.join(QStringLiteral(", "))},
    };
    if (!present)
        return reply;
    // A failed listing returns the failure reply instead of the partial status built above.
    const ToolRun listing = runTool(kUfw, kUfwListing, Output::Parsed);
    if (!listing.error.isEmpty())
        return reply::fail(listing.error);
    const FirewallListing parsed = parseUfwStatus(QString::fromUtf8(listing.output), ports);
    reply.insert(QStringLiteral("active"), parsed.active);
    reply.insert(QStringLiteral("rules"), parsed.rules);
    return reply;
}

} // namespace

QJsonObject firewallStatus(const QJsonObject&)
{
    // The port read's error is ignored here; sshPorts still falls back to "22", so the status is
    // shown even when sshd cannot be read.
    return statusWith(sshPorts().ports);
}

QJsonObject firewallEnable(const QJsonObject&)
{
    // Read before anything changes: with SSH's ports unknown, a filter that
    // denies everything else could shut the maintainers out.
    const SshPorts ssh = sshPorts();
    if (!ssh.error.isEmpty())
        return reply::fail(kSshdUnreadableMessage.arg(ssh.error));
    if (!installed(kUfw)) {
        const QString error = aptInstall({kUfw});
        if (!error.isEmpty())
            return reply::fail(error);
    }

    // Allows come first and the policy list, ending in "--force enable", last, so SSH is admitted
    // before incoming traffic is denied. For example, sshd on 2222 gives 2222/tcp, 80/tcp,
    // 443/tcp, and 53 too while pdns is active.
    QStringList steps;
    for (const QString& port : ssh.ports)
        steps.append(port + QStringLiteral("/tcp"));
    steps += kWebSteps;
    // "is-active --quiet" succeeds only while the unit is active. Port 53 then goes in without a
    // protocol, which ufw applies to tcp and udp alike.
    if (runTool(QStringLiteral("systemctl"), kPdnsActive).error.isEmpty())
        steps.append(kDnsStep);

    for (const QString& step : steps) {
        const QString error = ufw({QStringLiteral("allow"), step});
        if (!error.isEmpty())
            return reply::fail(error);
    }
    for (const QStringList& policy : kEnablePolicy) {
        const QString error = ufw(policy);
        if (!error.isEmpty())
            return reply::fail(error);
    }
    return reply::ok(QStringLiteral("allowed"), QJsonArray::fromStringList(steps));
}

QJsonObject firewallDisable(const QJsonObject&)
{
    return result(ufw({QStringLiteral("disable")}));
}

QJsonObject firewallAllow(const QJsonObject& args)
{
    // A missing or non-integer port becomes 0, written "0", which validPort rejects; 65536 fails
    // its range check.
    const QString port = QString::number(args.value(QStringLiteral("port")).toInt(0));
    const QJsonValue protoValue = args.value(QStringLiteral("proto"));
    // Only a missing or non-string proto falls back to tcp; any string given must be one of
    // kProtocols.
    const QString proto = protoValue.isString() ? protoValue.toString() : kDefaultProtocol;
    const QString from = args.value(QStringLiteral("from")).toString().trimmed();

    if (!validPort(port))
        return reply::fail(kPortMessage);
    if (!kProtocols.contains(proto))
        return reply::fail(kProtocolMessage);
    const QString source = ufwSource(from);
    if (source.isEmpty())
        return reply::fail(kSourceMessage);

    QStringList arguments{QStringLiteral("allow")};
    if (proto != kBothProtocols)
        arguments += {QStringLiteral("proto"), proto};
    arguments += {QStringLiteral("from"), source, QStringLiteral("to"), kAnySource,
                  QStringLiteral("port"), port};
    return result(ufw(arguments));
}

QJsonObject firewallDelete(const QJsonObject& args)
{
    // A missing number becomes 0, which ufw's numbering from 1 never lists, so the request ends in
    // kNoRuleMessage.
    const int number = args.value(QStringLiteral("number")).toInt(0);
    // Without sshd's ports no rule can be told apart from one that lets SSH in.
    const SshPorts ssh = sshPorts();
    if (!ssh.error.isEmpty())
        return reply::fail(kSshdUnreadableMessage.arg(ssh.error));
    // The number refers to the listing as it is now, not as the panel saw it.
    const QJsonArray rules = statusWith(ssh.ports).value(QStringLiteral("rules")).toArray();
    for (const QJsonValue& value : rules) {
        const QJsonObject rule = value.toObject();
        if (rule.value(QStringLiteral("number")).toInt() != number)
            continue;
        if (rule.value(QStringLiteral("ssh")).toBool())
            return reply::fail(kSshRuleMessage);
        // "--force" skips ufw's confirmation prompt, which would otherwise wait for input on a run
        // with no one to answer.
        return result(ufw({QStringLiteral("--force"), QStringLiteral("delete"), QString::number(number)}));
    }
    return reply::fail(kNoRuleMessage);
}

} // namespace kovo::security

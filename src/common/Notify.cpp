/*
 * Builds alert texts and delivers them over the configured channels. load reads a Config from the
 * "notify/" settings. send posts to the webhook through webhookRequest and net::fetch, and mails
 * through Smtp, refusing unencrypted SMTP unless the relay is on this machine. Each channel yields
 * a JSON object with its name, ok and, on failure, an error that never quotes the webhook URL;
 * failures are also logged. describe reports the configured channels using only the webhook's
 * host.
 */
#include "common/Notify.h"

#include "common/Config.h"
#include "common/HttpCall.h"
#include "common/Log.h"
#include "common/Smtp.h"
#include "common/Webhook.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>

#include <utility>

namespace kovo::notify {
namespace {

// Plain SMTP carries the password and the alert in clear text, so it may only
// go to a relay on this machine.
const QLatin1String kLocalRelays[] = {QLatin1String("localhost"), QLatin1String("127.0.0.1")};

// What a failed webhook reports besides its host. The reply's own error text
// names the whole URL, which holds the receiver's secret (Slack, Discord).
struct NetworkText {
    QNetworkReply::NetworkError error;
    const char* text;
};
// Searched in order by callError; any error not listed falls back to its enum key name.
constexpr NetworkText kNetworkTexts[] = {
    {QNetworkReply::ConnectionRefusedError, "connection refused"},
    {QNetworkReply::RemoteHostClosedError, "connection closed"},
    {QNetworkReply::HostNotFoundError, "host not found"},
    {QNetworkReply::TimeoutError, "timed out"},
    // Nothing here aborts a reply but its time limits.
    {QNetworkReply::OperationCanceledError, "timed out"},
    {QNetworkReply::SslHandshakeFailedError, "TLS handshake failed"},
    {QNetworkReply::ProtocolUnknownError, "unsupported URL scheme"},
    {QNetworkReply::TooManyRedirectsError, "too many redirects"},
    {QNetworkReply::InsecureRedirectError, "redirect to plain HTTP refused"},
};

// Under an hour, gives whole minutes and at least one (30 s gives "1 min"). From a day on, gives
// days and hours (90000 s gives "1 days 1 h"). Otherwise gives hours and minutes (5400 s gives "1
// h 30 min").
QString lasted(qint64 s)
{
    if (s < 3600)
        return QStringLiteral("%1 min").arg(qMax<qint64>(1, s / 60));
    if (s >= 86400)
        return QStringLiteral("%1 days %2 h").arg(s / 86400).arg((s % 86400) / 3600);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
}

QString title(const Config& config, const Message& message)
{
    return (message.cleared ? QStringLiteral("[%1] Cleared: %2") : QStringLiteral("[%1] %2"))
        .arg(config.host, message.text);
}

// A "test" kind wins over cleared; a cleared alert reports how long it stayed open.
QString body(const Config& config, const Message& message)
{
    QString text;
    if (message.kind == QLatin1String("test"))
        text = QStringLiteral("This is a test from Kovodesk on %1. Notifications reach you here.")
                   .arg(config.host);
    else if (message.cleared)
        text = QStringLiteral("Back to normal after %1. The alert was: %2.")
                   .arg(lasted(message.openSeconds), message.text);
    else
        text = QStringLiteral("%1 on %2.").arg(message.text, config.host);
    // Uses the C locale, so the stamp reads the same whatever the system locale is; "t" appends
    // the time zone.
    text +=
        QStringLiteral("\n\nTime: ")
        + QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm t"));
    if (!config.panelUrl.isEmpty())
        text += QStringLiteral("\nServer health: ") + config.panelUrl;
    return text;
}

// An empty error means success, and only a failure carries an "error" key.
QJsonObject result(const QString& channel, const QString& error)
{
    QJsonObject r{{QStringLiteral("channel"), channel}, {QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        r.insert(QStringLiteral("error"), error);
    return r;
}

// describe shows only this part of the webhook URL.
QString hostOf(const QString& url)
{
    return QUrl(url).host();
}

// The failure of a finished call without its URL: the HTTP status when the
// receiver answered, else what went wrong on the way.
QString callError(const net::Response& response, const QString& host)
{
    QString what;
    // When the receiver answered with 400 or above, its status is reported, whatever the network
    // error.
    if (response.status >= 400) {
        what = QStringLiteral("HTTP %1").arg(response.status);
    } else {
        for (const NetworkText& t : kNetworkTexts)
            if (t.error == response.error)
                what = QLatin1String(t.text);
        if (what.isEmpty())
            what = QLatin1String(
                QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(response.error));
        // For a failed handshake, the first certificate problem says why, when one was recorded.
        if (response.error == QNetworkReply::SslHandshakeFailedError
            && !response.tlsProblem.isEmpty())
            what += QStringLiteral(": ") + response.tlsProblem;
    }
    // An empty or unparsable URL gives "(no host)".
    return (host.isEmpty() ? QStringLiteral("(no host)") : host) + QStringLiteral(": ") + what;
}

// Uses the same limit for idle and total time, so one call never outlasts timeoutMs. Returns an
// empty string on success.
QString postWebhook(const Config& config, const Message& message, int timeoutMs)
{
    const WebhookRequest made =
        webhookRequest(config, message, title(config, message), body(config, message),
                       QDateTime::currentSecsSinceEpoch());
    net::Request request;
    request.method = "POST";
    request.url = QUrl(config.webhookUrl);
    request.idleMs = timeoutMs;
    request.totalMs = timeoutMs;
    // Content-Type goes first, followed by the format's own headers in their order.
    request.headers = {{"Content-Type", made.contentType}};
    request.headers += made.headers;
    request.body = made.payload;
    // The answer's body is of no interest; dropping it keeps a chatty receiver
    // from filling memory.
    request.keepBody = false;
    const net::Response response = net::fetch(request);
    return response.ok() ? QString() : callError(response, request.url.host());
}

// Only these two exact strings match; any other name for this machine is refused.
bool localRelay(const QString& host)
{
    for (const QLatin1String& relay : kLocalRelays)
        if (host == relay)
            return true;
    return false;
}

} // namespace

// Replaces each CR and LF by one space, so "a\r\nb" becomes "a  b".
QString oneLine(QString text)
{
    for (QChar& c : text)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            c = QLatin1Char(' ');
    return text;
}

Config load(const QSettings& settings)
{
    Config c;
    // Falls back to the machine's host name.
    c.host =
        settings.value(QStringLiteral("notify/host_name"), QSysInfo::machineHostName()).toString();
    // Without an address people can open, the messages carry no link.
    const QString panel = publicUrl(settings);
    if (!panel.isEmpty())
        c.panelUrl = panel + QStringLiteral("/#/health");
    c.webhookUrl = settings.value(QStringLiteral("notify/webhook_url")).toString();
    c.webhookFormat =
        settings.value(QStringLiteral("notify/webhook_format"), QStringLiteral("ntfy")).toString();
    c.smtpHost = settings.value(QStringLiteral("notify/smtp_host")).toString();
    c.smtpSecurity =
        settings.value(QStringLiteral("notify/smtp_security"), QStringLiteral("ssl")).toString();
    // The default port follows the security mode (ssl 465, starttls 587, anything else 25); an
    // explicit smtp_port wins.
    const int defaultPort = c.smtpSecurity == QLatin1String("ssl")        ? 465
                            : c.smtpSecurity == QLatin1String("starttls") ? 587
                                                                          : 25;
    c.smtpPort = settings.value(QStringLiteral("notify/smtp_port"), defaultPort).toInt();
    c.smtpUser = settings.value(QStringLiteral("notify/smtp_user")).toString();
    c.smtpPassword = settings.value(QStringLiteral("notify/smtp_password")).toString();
    // The sender defaults to the SMTP user.
    c.mailFrom = settings.value(QStringLiteral("notify/mail_from"), c.smtpUser).toString();
    // An unquoted "a, b" in the INI file already arrives as a list.
    const QVariant to = settings.value(QStringLiteral("notify/mail_to"));
    const QStringList items = to.typeId() == QMetaType::QStringList
                                  ? to.toStringList()
                                  : to.toString().split(QLatin1Char(','));
    // Entries are trimmed and empty ones dropped, so "a@x, ,b@y" gives two addresses.
    for (const QString& item : items) {
        const QString address = item.trimmed();
        if (!address.isEmpty())
            c.mailTo.append(address);
    }
    return c;
}

QJsonObject describe(const Config& config)
{
    QJsonObject channels;
    if (!config.webhookUrl.isEmpty())
        channels.insert(
            QStringLiteral("webhook"),
            QStringLiteral("%1 · %2").arg(config.webhookFormat, hostOf(config.webhookUrl)));
    // Same condition as in send, so a channel is listed exactly when it would be tried.
    if (!config.smtpHost.isEmpty() && !config.mailTo.isEmpty())
        channels.insert(QStringLiteral("email"),
                        QStringLiteral("to %1 via %2:%3")
                            .arg(config.mailTo.join(QStringLiteral(", ")), config.smtpHost)
                            .arg(config.smtpPort));
    return channels;
}

QJsonArray send(const Config& config, const Message& message, int timeoutMs)
{
    QJsonArray results;
    // Webhook first, then email; each is tried regardless of how the other went.
    if (!config.webhookUrl.isEmpty())
        results.append(result(QStringLiteral("webhook"), postWebhook(config, message, timeoutMs)));
    if (!config.smtpHost.isEmpty() && !config.mailTo.isEmpty()) {
        // Any value other than these two, including a misspelling, counts as unencrypted.
        const bool tls = config.smtpSecurity == QLatin1String("ssl")
                         || config.smtpSecurity == QLatin1String("starttls");
        QString error;
        // Refused before any connection, and reported as that channel's error.
        if (!tls && !localRelay(config.smtpHost))
            error =
                QStringLiteral("smtp_security=none is only allowed for a relay on this machine");
        else
            error = Smtp(config, timeoutMs).send(title(config, message), body(config, message));
        results.append(result(QStringLiteral("email"), error));
    }
    // Failures are logged here, but every result is still returned to the caller.
    for (const QJsonValue& r : std::as_const(results)) {
        const QJsonObject o = r.toObject();
        if (!o.value(QStringLiteral("ok")).toBool())
            qCWarning(lcNotify, "notify: %s failed: %s",
                      qUtf8Printable(o.value(QStringLiteral("channel")).toString()),
                      qUtf8Printable(o.value(QStringLiteral("error")).toString()));
    }
    return results;
}

} // namespace kovo::notify

#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class QSettings;

namespace kovo::notify {

// The webhook's time-outs (without progress, and in all) and each wait of
// the mail dialogue.
constexpr int kTimeoutMs = 10000;

// The notification settings, read once at start-up.
struct Config {
    QString host;          // the server's name in titles and texts
    QString panelUrl;      // link to the health view, or empty
    QString webhookUrl;    // empty: no webhook
    QString webhookFormat; // "ntfy", "slack", "discord", anything else: generic JSON
    QString smtpHost;      // empty: no mail
    int smtpPort = 465;
    QString smtpSecurity; // "ssl", "starttls" or "none"
    QString smtpUser;     // empty: no AUTH
    QString smtpPassword;
    QString mailFrom;
    QStringList mailTo; // empty: no mail
};

// One notification: an alert that opens or clears, or the test message.
struct Message {
    QString kind;    // alert kind, or "test"
    QString subject; // what the alert is about; empty for the test
    QString text;    // one line
    bool cleared = false;
    qint64 openSeconds = 0; // only read when cleared
};

Config load(const QSettings& settings);

// The configured channels for the health view: `webhook` and `email`.
QJsonObject describe(const Config& config);

// Sends over every configured channel (webhook first, then mail) and reports
// each as {channel, ok[, error]}; failures are logged here and never raised.
// Blocks: the webhook wait runs a nested event loop, the mail dialogue does
// not. `timeoutMs` exists for tests that wait out a silent peer.
QJsonArray send(const Config& config, const Message& message, int timeoutMs = kTimeoutMs);

// A text made fit for a header value or a protocol line: CR and LF become
// spaces, so that no text can start a header or command of its own.
QString oneLine(QString text);

} // namespace kovo::notify

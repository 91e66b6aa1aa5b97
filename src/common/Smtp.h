#pragma once

#include "common/Notify.h"

#include <QByteArray>
#include <QSslSocket>
#include <QString>

class QDateTime;

namespace kovo::notify {

// One notification as one mail to every recipient, over one connection, in a
// single blocking dialogue: implicit TLS ("ssl"), STARTTLS ("starttls") or
// plain text (anything else; the caller allows that only to a local relay),
// AUTH PLAIN when a user is set, and a base64 text/plain body. The waits do
// not run the event loop. One object per mail; its connection closes with it.
class Smtp {
public:
    // `waitMs` bounds each wait for the server (connection, handshake, one
    // whole reply).
    explicit Smtp(const Config& config, int waitMs = kTimeoutMs);
    Smtp(const Smtp&) = delete;
    Smtp& operator=(const Smtp&) = delete;

    // Empty on success, else what went wrong. One call per object.
    QString send(const QString& subject, const QString& text);

private:
    // The dialogue in order; steps that do not apply are passed over.
    enum class Step {
        Connect,
        Greeting,
        Hello,
        StartTls,
        Handshake,
        HelloAgain,
        SignIn,
        Sender,
        Recipients,
        Data,
        Message,
        Quit,
        Done,
    };
    bool applies(Step step) const;
    Step next(Step step) const;
    // Empty when the step succeeded, else the error text that ends the dialogue.
    QString run(Step step, const QString& subject, const QString& text);

    bool command(const QByteArray& line, int code);
    bool ehlo();
    bool expect(int code);
    QByteArray message(const QString& subject, const QString& text) const;
    static QByteArray offset(const QDateTime& at);

    const Config& m_c;
    const int m_waitMs;
    QSslSocket m_sock;
    QString m_error;
};

} // namespace kovo::notify

#pragma once

#include <QByteArray>
#include <QString>

// A connection to the cluster's socket that the test drives by hand, step by
// step of the protocol's start: opened and left silent, then the start-up
// packet, then the first message of SCRAM, which needs no password.
namespace kovo::test {

class RawLogin {
public:
    // Connects to the socket in that folder (the test cluster's when empty).
    explicit RawLogin(const QString& socketDir = QString());
    ~RawLogin();
    RawLogin(const RawLogin&) = delete;
    RawLogin& operator=(const RawLogin&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Sends the start-up packet for the role and database and reads the
    // answer: "password asked" (SASL offered), "SASL continues",
    // "refused: TEXT", "closed", or "other: ...".
    QString start(const QString& role, const QString& database);
    // Sends SCRAM's client-first message and reads the answer likewise.
    QString scramFirst();

private:
    bool sendAll(const QByteArray& data);
    QString answer();

    int m_fd = -1;
};

} // namespace kovo::test

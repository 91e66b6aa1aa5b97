#pragma once

#include "http/Request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

class QTcpSocket;

// kovo-web's side of the transfer folder: it leaves uploads there for the
// agent and takes the agent's downloads from there.
namespace kovo::files {

// What the uploads under way have yet to write, in bytes, shared by them.
using Unwritten = std::shared_ptr<qint64>;

// An upload on its way to the agent: a new file of folder under a fresh
// name, private (mode 0600) from its creation, made with the object and
// written as the body arrives. An upload that cannot be stored whole leaves
// nothing behind; the file goes at the latest with the object.
class Upload : public http::BodySink {
public:
    // `place` (its places among uploads under way) is held until the file
    // goes; the body's `length` counts in `unwritten` until it is written or
    // the file goes.
    explicit Upload(const QString& folder, std::shared_ptr<void> place = nullptr,
                    Unwritten unwritten = nullptr, qint64 length = 0);
    ~Upload() override;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    void write(QByteArrayView bytes) override;
    void finish() override;

    // The whole body is in the file, which is closed.
    bool stored() const { return m_stored; }
    QString name() const { return m_name; }
    // The body's bytes so far, stored or not.
    qint64 size() const { return m_size; }
    // Removes the file now.
    void remove();

private:
    void fail();
    // Takes bytes off what this upload has yet to write.
    void written(qint64 bytes);

    QString m_folder;
    QString m_name;
    std::shared_ptr<void> m_place;
    Unwritten m_unwritten;
    qint64 m_promised = 0; // of this upload in m_unwritten
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_created = false;
    bool m_failed = false;
    bool m_stored = false;
};

// Removes a transfer file; a link is removed, never followed.
void removeTransfer(const QString& folder, const QString& name);

// A download file on its way to the browser: open, its name already gone, so
// that its space is freed when it is closed, at the latest with the object.
struct Outgoing {
    Outgoing(int descriptor, qint64 size, std::shared_ptr<void> heldPlace);
    ~Outgoing();
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
    // Closes the file and gives back the place.
    void close();

    int fd = -1;
    qint64 left = 0; // bytes still to send
    std::shared_ptr<void> place; // the account's place among downloads
};

// Opens the download file `name` of folder and removes its name at once.
// Only a regular file of at most limit bytes is opened: a link or a FIFO put
// in its place is removed unread. Null when there is nothing to send.
std::shared_ptr<Outgoing> openDownload(const QString& folder, const QString& name, qint64 limit,
                                       std::shared_ptr<void> place);

// Sends the file to the socket a piece at a time, as its client takes them,
// and then closes the connection; a file cut short aborts it. The file is
// closed when the connection ends (the server drops a client that takes
// nothing for its send wait).
void sendDownload(QTcpSocket* socket, const std::shared_ptr<Outgoing>& file);

} // namespace kovo::files

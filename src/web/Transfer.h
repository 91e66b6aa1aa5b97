#pragma once

#include "http/Request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// kovo-web's side of the transfer folder: it leaves uploads there for the
// agent and takes the agent's downloads from there.
namespace kovo::files {

// An upload on its way to the agent: a new file of folder under a fresh
// name, private (mode 0600) from its creation, made with the object and
// written as the body arrives. An upload that cannot be stored whole leaves
// nothing behind; the file goes at the latest with the object.
class Upload : public http::BodySink {
public:
    explicit Upload(const QString& folder);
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

    QString m_folder;
    QString m_name;
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_created = false;
    bool m_failed = false;
    bool m_stored = false;
};

// Removes a transfer file; a link is removed, never followed.
void removeTransfer(const QString& folder, const QString& name);

// Reads the download file `name` of folder whole into *data and removes it.
// Only a regular file is read: a link or a FIFO put in its place is
// removed unread. False when nothing could be read.
bool takeDownload(const QString& folder, const QString& name, qint64 limit, QByteArray* data);

} // namespace kovo::files

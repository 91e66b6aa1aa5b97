#pragma once

#include <QByteArray>
#include <QString>

// kovo-web's side of the transfer folder: it leaves uploads there for the
// agent and takes the agent's downloads from there.
namespace kovo::files {

// Stores data as a new upload file of folder under a fresh name, private
// (mode 0600) from its creation. Empty on success with *name set; the error
// otherwise, and nothing is left behind.
QString storeUpload(const QString& folder, const QByteArray& data, QString* name);

// Removes a transfer file; a link is removed, never followed.
void removeTransfer(const QString& folder, const QString& name);

// Reads the download file `name` of folder whole into *data and removes it.
// Only a regular file is read: a link or a FIFO put in its place is
// removed unread. False when nothing could be read.
bool takeDownload(const QString& folder, const QString& name, qint64 limit, QByteArray* data);

} // namespace kovo::files

#pragma once

#include "common/TransferName.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The folder through which uploads and downloads pass between kovo-web and
// the agent. kovo-web's user can write there, so the agent, as root, judges
// every file on its descriptor and never follows a link in it.
namespace kovo::files {

// Reads the upload file `name` of folder whole into *data and removes it.
// Empty on success, else the reply's error; a refused file is left as it is.
QString takeUpload(const QString& folder, const QString& name, QByteArray* data);

// A download file, made by the agent and filled by the helper.
struct Download {
    QString name;
    QString path;
    int fd = -1;
};

// Makes a new download file with a random name, mode 0600 from the start;
// fd is -1 when it cannot be made.
Download newDownload(const QString& folder);

// Gives the file to the folder's owner and group and checks its size. Empty
// on success (*size set), else the reply's error, and the file is removed.
// The descriptor is closed either way.
QString handOver(Download* file, const QString& folder, qint64* size);

// Removes a download that failed and closes its descriptor.
void discard(Download* file);

} // namespace kovo::files

#pragma once

#include <QByteArray>
#include <QString>

namespace kovo {

// Decompresses through the external "gunzip -c". When gunzip cannot start or
// does not end cleanly (damaged or non-gzip input), *error (when given) gets
// a text naming the problem; the bytes it produced are still returned, but a
// caller must not take them for the whole content.
QByteArray gunzip(const QByteArray& data, QString* error = nullptr);

// A file's bytes, decompressed when its name ends in ".gz". A file that
// cannot be opened gives empty bytes and, when asked, an error text.
QByteArray readMaybeGzip(const QString& path, QString* error = nullptr);

} // namespace kovo

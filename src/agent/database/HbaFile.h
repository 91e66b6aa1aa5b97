#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The database server's pg_hba.conf, where the agent keeps a block of lines
// of its own: read, changed and written back in one step, as one file.
namespace kovo::hosting {

struct HbaFile {
    QString path;
    QByteArray superuser;
    QString loaded; // pg_conf_load_time() before the change
};

// Where the server reads its rules, which role is the superuser, and when
// it last loaded its files.
QString findHba(HbaFile* hba);

// Writes the role's lines; *before gets the file as it was, unchanged when
// the lines were there already, *after the file as written.
QString writeLines(const HbaFile& hba, const QString& role, const QList<QByteArray>& lines, QByteArray* before,
                   QByteArray* after);
// Puts the file back as it was, unless another change came meanwhile.
void putBack(const HbaFile& hba, const QByteArray& before, const QByteArray& written);

// The text of a pg_hba.conf with the role's lines in the agent's block
// replaced by `lines` (none: taken out, and the block with the last of
// them). The block stands first in the file, whatever rules others put
// where, and opens with copies of the file's rules for the superuser's
// local connections (Debian's "local all postgres peer" when it has none),
// so that the rejects below them never take the superuser's way in.
QByteArray hbaWithLines(const QByteArray& file, const QByteArray& superuser, const QString& role,
                        const QList<QByteArray>& lines);

} // namespace kovo::hosting

#pragma once

#include "agent/end/Deletion.h"

#include <QString>

// The record a deletion under way keeps beside the archives: the names of
// its archive and dump and of what it kept aside, so that one which stopped
// after them is finished by the next without archiving what is left again
// (its database is gone by then). The record is the uid's, never given
// again: a later account of the same name makes its own archive.
namespace kovo::hosting {

// Where deleted accounts leave their archives.
inline const QString kDeletedArchives = QStringLiteral("/var/backups/kovodesk");

QString recordPath(const Removal& removal);
// The archive, dump, kept home and kept database an earlier deletion of
// this uid made, from its record: false when there is none.
bool readRecord(Removal* removal);
bool writeRecord(const Removal& removal);

} // namespace kovo::hosting

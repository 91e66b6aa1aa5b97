#pragma once

// Records as typed in the panel: owner names and contents checked and
// brought to the form PowerDNS reads, by the rules of DnsTypes.h.

#include "web/DnsTypes.h"

#include <QString>

namespace kovo::dns {

// The editable type of that name (as stored: upper case), or null.
const RecordType* recordType(const QString& name);

// The absolute owner name of a name typed for a zone: "@" or nothing is the
// zone itself, a relative name gets the zone appended; the empty text when
// the result is no valid name (a "*" label only first).
QString recordName(const QString& zone, const QString& input);

// The empty text, with the stored form in *stored, when the input is valid
// content for the type; else the type's hint.
QString content(const RecordType& type, const QString& input, QString* stored);

} // namespace kovo::dns

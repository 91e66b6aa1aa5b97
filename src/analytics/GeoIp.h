#pragma once

#include <QString>

namespace kovo::analytics {

// True when this month's country data has not been loaded yet.
bool geoIpIsStale();

// Replaces kovo.geo_country with a DB-IP country CSV: the given file (gzip
// when its name ends in ".gz") or, for an empty name, this month's download.
// *ok becomes true only when the table was replaced; the text is for people.
// The download server is the stored setting "geoip_server".
QString updateGeoIp(const QString& file, bool* ok);

} // namespace kovo::analytics

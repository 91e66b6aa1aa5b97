#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace kovo::analytics {

// True when this month's country data has not been loaded yet.
bool geoIpIsStale();

// Replaces kovo.geo_country with a DB-IP country CSV: the given file (gzip
// when its name ends in ".gz") or, for an empty name, this month's download.
// *ok becomes true only when the table was replaced; the text is for people.
// The download server is the stored setting "geoip_server"; a download with
// no data for `idleMs` is given up, and so is one that takes longer than
// kGeoIpTotalMs in all. `idleMs` is for tests.
constexpr int kGeoIpIdleMs = 60000;
constexpr int kGeoIpTotalMs = 600000;
QString updateGeoIp(const QString& file, bool* ok, int idleMs = kGeoIpIdleMs);

// Countries of addresses from kovo.geo_country, remembered for as long as
// the object lives: the range with the greatest start not above the address,
// kept only when the address is not beyond its end. Addresses are as inet
// writes them.
class CountryLookup {
public:
    // Whether the table has rows; until it has, every address has no country.
    void check();
    bool hasTable() const { return m_haveTable; }

    // One address; empty for none (not remembered after a failed statement,
    // which says nothing about the address).
    QString country(const QString& ip);
    // Looks up the addresses not known yet together; all of them are
    // remembered at least until the next prefetch. A failed statement leaves
    // the rest unknown.
    void prefetch(const QStringList& addresses);
    // The remembered country of an address, without a statement; empty when
    // it is not known.
    QString remembered(const QString& ip) const { return m_countries.value(ip); }

private:
    void remember(const QString& ip, const QString& country);

    QHash<QString, QString> m_countries;
    bool m_haveTable = false;
};

} // namespace kovo::analytics

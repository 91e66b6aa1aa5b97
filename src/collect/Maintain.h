#pragma once

#include "collect/Follow.h"

class QSettings;

namespace kovo::collect {

// The Google client for the Search Console sync, from the configuration.
void loadGoogle(const QSettings& settings);

class Rollups;

// One maintenance run: the roll-ups of today (and yesterday on a new day)
// for every site, of the days in `touched` (emptied once handed over) and
// of the earlier days noted in the database with their hits,
// then, once per local day, the raw-hit retention, the Search Console sync
// and the monthly GeoIP refresh.
void maintain(DaysBySite& touched, Rollups& rollups);

// One Search Console sync, when the Google client is configured.
void syncSearch();

} // namespace kovo::collect

#pragma once

// What the reports know about their periods, series and lists. The queries
// that apply these tables live in the Report*.cpp files. Range names are
// matched exactly, case included; each report has its own names.

namespace kovo::reports::tables {

// ---- visitors and page reports: local days back from today ----

// The period runs from the start of today plus `firstDay` days up to (not
// including) the start of today plus `endDay` days.
struct DayRange {
    const char* name;
    int firstDay;
    int endDay;
    const char* bucket; // width of one series point: "hour" or "day"
};

inline constexpr DayRange kDayRanges[] = {
    {"today", 0, 1, "hour"},
    {"yesterday", -1, 0, "hour"},
    {"7d", -6, 1, "day"},
    {"30d", -29, 1, "day"},
    {"90d", -89, 1, "day"},
};

// The ranked lists of the visitors report, read from the roll-ups of one
// `dim`: the select list and what follows "GROUP BY key".
struct RollupList {
    const char* member;
    const char* dim;
    const char* columns;
    const char* tail;
};

inline constexpr RollupList kRollupLists[] = {
    {"pages", "page",
     "key, sum(n1)::bigint, sum(n2)::bigint, (sum(x) / nullif(sum(n3), 0))::float8",
     "HAVING sum(n1) > 0 ORDER BY 2 DESC, 1 LIMIT 25"},
    {"sources", "source",
     "split_part(key, E'\\t', 1), split_part(key, E'\\t', 2), sum(n1)::bigint",
     "ORDER BY 3 DESC LIMIT 25"},
    {"searchTerms", "terms", "key, sum(n1)::bigint", "ORDER BY 2 DESC LIMIT 25"},
    {"countries", "country", "key, sum(n1)::bigint", "ORDER BY 2 DESC LIMIT 25"},
    {"devices", "device", "key, sum(n1)::bigint", "ORDER BY 2 DESC"},
    {"browsers", "browser", "key, sum(n1)::bigint", "ORDER BY 2 DESC LIMIT 10"},
    {"os", "os", "key, sum(n1)::bigint", "ORDER BY 2 DESC LIMIT 10"},
    {"notFound", "notfound", "key, sum(n1)::bigint", "ORDER BY 2 DESC LIMIT 25"},
    {"bots", "bot", "key, sum(n1)::bigint, sum(n2)::bigint", "ORDER BY 2 DESC LIMIT 25"},
};

// ---- search report: back from the newest stored search day ----

// The first day is the last day minus `interval` (PostgreSQL's calendar
// arithmetic), both ends included.
struct SearchRange {
    const char* name;
    const char* interval;
};

inline constexpr SearchRange kSearchRanges[] = {
    {"28d", "27 days"}, {"3m", "3 months"}, {"6m", "6 months"},
    {"12m", "12 months"}, {"16m", "16 months"},
};

// The ranked lists of the search report over the detail rows: the label
// column and what follows "GROUP BY 1". Columns 2 to 4 are clicks,
// impressions and the weighted position.
struct SearchList {
    const char* member;
    const char* label;
    const char* tail;
};

inline constexpr SearchList kSearchLists[] = {
    {"queries", "query", "ORDER BY 3 DESC, 2 DESC LIMIT 50"},
    {"pages", "page", "ORDER BY 3 DESC, 2 DESC LIMIT 25"},
    {"countries", "coalesce(country, '')", "ORDER BY 3 DESC LIMIT 25"},
    {"devices", "device", "ORDER BY 3 DESC"},
};

// ---- health report: a span back from now in buckets of a fixed step ----

// Every span is a whole number of steps: span / step + 1 buckets.
struct HealthRange {
    const char* name;
    const char* span;
    const char* step;
};

inline constexpr HealthRange kHealthRanges[] = {
    {"1h", "1 hour", "30 seconds"},
    {"6h", "6 hours", "3 minutes"},
    {"24h", "24 hours", "10 minutes"},
    {"7d", "7 days", "1 hour"},
    {"30d", "30 days", "4 hours"},
};

// One history series per measure: its JSON name and the aggregate over the
// samples of a bucket (NULL for a bucket without values). Temperature,
// connections and busy workers take the maximum, the rest the average.
struct HealthSeries {
    const char* name;
    const char* aggregate;
};

inline constexpr HealthSeries kHealthSeries[] = {
    {"cpu", "avg(cpu_pct)"},
    {"iowait", "avg(iowait_pct)"},
    {"memory", "avg(100.0 * (mem_total_kb - mem_avail_kb) / nullif(mem_total_kb, 0))"},
    {"swap", "avg(100.0 * (swap_total_kb - swap_free_kb) / nullif(swap_total_kb, 0))"},
    {"load", "avg(load1)"},
    {"netRx", "avg(net_rx_bps)"},
    {"netTx", "avg(net_tx_bps)"},
    {"diskRead", "avg(disk_read_bps)"},
    {"diskWrite", "avg(disk_write_bps)"},
    {"temp", "max(cpu_temp_c)"},
    {"pgConnections", "max(pg_connections)"},
    {"pgTps", "avg(pg_tps)"},
    {"apacheRps", "avg(apache_rps)"},
    {"apacheBps", "avg(apache_bps)"},
    {"apacheBusy", "max(apache_busy)"},
};

// The members of the latest sample that may be null, after `at`, `cpu`,
// `iowait`, `load` and the memory sizes; in select order.
inline constexpr const char* kLatestNullable[] = {
    "swapTotalKb", "swapFreeKb", "netRx", "netTx", "diskRead", "diskWrite", "temp",
    "pgConnections", "pgTps", "apacheRps", "apacheBps", "apacheBusy", "apacheSlots",
};

// ---- alerts ----

// The alert lists are capped; newest opened first.
inline constexpr int kAlertLimit = 50;

// Databases in the health report, largest first.
inline constexpr int kDatabaseLimit = 20;

} // namespace kovo::reports::tables

#pragma once

#include <QByteArray>

namespace kovo::bench {

// The site the synthetic log belongs to.
inline constexpr char kSyntheticSiteHost[] = "example.com";

// A reproducible access log in the combined format followed by the response
// time: browsers, crawlers, tools and scanners over about four days from
// 2024-03-01, pages, assets, probes and API calls, with referrers and
// campaigns. The same lines on every machine.
QByteArray syntheticLog(int lines);

} // namespace kovo::bench

// Scripted answers of the panel's API, in the shapes its endpoints send.
const kNow = 1765000000; // a fixed instant: the charts and lists stay the same

export const now = kNow;

export const overview = {
  version: '0.1',
  agent: { ok: true, hostname: 'web1.example.net', os: 'Debian GNU/Linux 12 (bookworm)', kernel: '6.1.0-28-amd64', cpus: 4, uptimeSeconds: 3 * 86400 + 5 * 3600 },
  sample: { at: kNow - 20, load: [0.42, 0.37, 0.3], memTotalKb: 8 * 1024 * 1024, memAvailKb: 5 * 1024 * 1024, diskTotal: 80 * 1024 ** 3, diskAvail: 52 * 1024 ** 3 },
  alerts: [{ kind: 'disk', subject: '/srv', message: 'Disk /srv is 93% full', since: kNow - 3600 }],
};

export const sites = { sites: [{ id: 1, name: 'blog.example.org' }, { id: 7, name: 'shop.example.com' }] };

function hourlySeries() {
  return Array.from({ length: 24 }, (_, h) => [kNow - (24 - h) * 3600, h < 20 ? Math.round(10 + 8 * Math.sin(h / 3)) : 0, h < 20 ? 30 + h : 0]);
}

export const visitors = {
  bucket: 'hour',
  totals: { visitors: 412, visits: 530, pageviews: 1288, bounceRate: 0.46, avgVisitSeconds: 131, unverifiedVisitors: 97, scanners: 12, botRequests: 2210, requests: 5120 },
  series: hourlySeries(),
  pages: [['/', 640, 300, 41], ['/blog/how-we-roast-coffee-at-home-with-a-very-long-title-that-wraps', 210, 150, 0], ['/shop', 120, 80, 95]],
  sources: [['search', 'Google', 210], ['direct', '', 180], ['social', 'Mastodon', 40], ['ai', 'ChatGPT', 12], ['mystery', 'x', 3]],
  searchTerms: [],
  countries: [['DE', 150], ['US', 90], ['', 7]],
  devices: [['desktop', 260], ['mobile', 140], ['tablet', 12]],
  browsers: [['Firefox', 180], ['Chrome', 170]],
  os: [['Linux', 120], ['Android', 110]],
  bots: [['Googlebot', 900], ['bingbot', 400]],
  notFound: [['/wp-login.php', 44]],
};

export const page = {
  bucket: 'hour', views: 640, visitors: 300, avgSeconds: 41, avgResponseMs: 82.4,
  series: hourlySeries().map((r) => [r[0], r[2]]),
  sources: [['search', 'Google', 120]], referrers: [], countries: [['DE', 80]], devices: [['mobile', 60]],
  rawFrom: kNow - 30 * 86400,
};

// A live-feed row: id, time, path, status, country, kind, source, device,
// browser, system, crawler, loaded assets.
export function hit(id, { path = `/p${id}`, kind = 'direct', source = '', crawler = '', assets = true, country = 'DE' } = {}) {
  return [id, kNow + id, path, 200, country, kind, source, 'desktop', 'Firefox', 'Linux', crawler, assets];
}

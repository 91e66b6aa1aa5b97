// Scripted answers of the panel's API, in the shapes its endpoints send.
const kNow = 1765000000; // a fixed instant: the charts and lists stay the same

export const now = kNow;

export const overview = {
  version: '0.1',
  agent: { ok: true, hostname: 'web1.example.net', os: 'Debian GNU/Linux 12 (bookworm)', kernel: '6.1.0-28-amd64', cpus: 4, uptimeSeconds: 3 * 86400 + 5 * 3600 },
  sample: { at: kNow - 20, load: [0.42, 0.37, 0.3], memTotalKb: 8 * 1024 * 1024, memAvailKb: 5 * 1024 * 1024, diskTotal: 80 * 1024 ** 3, diskAvail: 52 * 1024 ** 3, diskUsed: 24 * 1024 ** 3 },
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

export const googleStates = {
  unconfigured: { configured: false, connected: false, redirectUri: 'http://127.0.0.1:8095/oauth/google/callback' },
  configured: { configured: true, connected: false, redirectUri: 'https://panel.example.net/oauth/google/callback' },
  connected: {
    configured: true, connected: true, redirectUri: 'https://panel.example.net/oauth/google/callback', email: 'owner@example.org',
    lastSync: kNow - 7200, lastResult: '2 sites updated', properties: [['blog.example.org', 'sc-domain:example.org']],
  },
};

export const search = {
  empty: false, from: '2025-08-01', to: '2025-11-30',
  totals: { impressions: 48210, clicks: 1310, position: 14.27, detailClicks: 1100 },
  series: Array.from({ length: 60 }, (_, i) => {
    const d = new Date(Date.UTC(2025, 9, 1 + i)).toISOString().slice(0, 10);
    return [d, 10 + (i % 7) * 3, 600 + Math.round(200 * Math.sin(i / 5))];
  }),
  queries: [['coffee roasting at home', 310, 9000, 4.2], ['<i>green beans</i>', 120, 5000, 0]],
  pages: [['/blog/roasting', 500, 20000, 6.1]],
  countries: [['DE', 700, 30000, 9.9]],
  devices: [['mobile', 800, 30000, 11], ['', 3, 20, 40]],
};

function history(n, step) {
  const t = Array.from({ length: n }, (_, i) => kNow - (n - 1 - i) * step);
  const wave = (base, amp, phase = 0) => t.map((_, i) => (i % 37 === 5 ? null : base + amp * Math.sin(i / 9 + phase)));
  const nulls = t.map(() => null);
  return {
    t, cpu: wave(30, 20), iowait: wave(2, 1.5), memory: wave(55, 5), swap: nulls, load: wave(0.8, 0.5),
    temp: nulls, netRx: wave(3 * 1024 * 1024, 1024 * 1024), netTx: wave(800 * 1024, 300 * 1024),
    diskRead: wave(200, 150), diskWrite: wave(40 * 1024, 30 * 1024), pgConnections: wave(12, 4), pgTps: wave(25, 10),
    apacheRps: wave(4, 3), apacheBps: wave(500 * 1024, 200 * 1024), apacheBusy: wave(3, 2),
  };
}

export const health = {
  range: '24h',
  history: history(145, 600),
  latest: {
    at: kNow - 15, cpu: 31.6, iowait: 1.24, load: [0.81, 0.62, 0.5], memTotalKb: 8 * 1024 * 1024, memAvailKb: 3 * 1024 * 1024,
    swapTotalKb: 1024 * 1024, swapFreeKb: 768 * 1024, netRx: 3.2 * 1024 * 1024, netTx: 812 * 1024, diskRead: 100, diskWrite: 2048,
    temp: null, pgConnections: 13, pgTps: 24.56, apacheRps: 4.26, apacheBps: 5000, apacheBusy: 3, apacheSlots: 150,
  },
  alerts: [
    { kind: 'memory', subject: 'RAM', message: 'Memory 92% used', since: kNow - 600 },
    { kind: 'load', subject: 'CPU', message: 'Load 9.1 on 4 CPUs', since: kNow - 86400, closed: kNow - 86400 + 750 },
  ],
  postgres: { version: '15.10', maxConnections: 100, since: kNow - 10 * 86400, databases: [{ name: 'kovodesk', size: 80 * 1024 ** 2 }, { name: 'shop', size: 20 * 1024 ** 2 }] },
  system: { ok: true, hostname: 'web1.example.net', os: 'Debian', kernel: '6.1', cpus: 4, uptimeSeconds: 1000 },
  disks: { ok: true, disks: [{ mount: '/', device: '/dev/vda1', type: 'ext4', total: 80 * 1024 ** 3, used: 24 * 1024 ** 3, avail: 52 * 1024 ** 3 }, { mount: '/srv', device: '/dev/vdb', type: 'xfs', total: 100 * 1024 ** 3, used: 93 * 1024 ** 3, avail: 7 * 1024 ** 3 }] },
  services: {
    ok: true,
    services: [
      { name: 'apache2', loaded: true, active: true, sub: 'running', memory: 52428800, since: kNow - 7200 },
      { name: 'postgresql', loaded: true, active: true, sub: 'exited', memory: 18446744073709551615, since: kNow - 86400 },
      { name: 'pdns', loaded: true, active: false, sub: 'failed', memory: 0, since: 0 },
      { name: 'redis', loaded: false, active: false, sub: 'dead', memory: 0, since: 0 },
    ],
  },
  canRestart: true,
  notify: { webhook: 'ntfy · ntfy.sh' },
};

const kMiB = 1024 * 1024;

export const hosting = {
  canManage: true,
  accounts: [
    { username: 'blog', domain: 'blog.example.org', status: 'active', php: '8.2', siteId: 1, created: kNow - 90 * 86400, suspended: null,
      dbSize: 12 * kMiB, diskUsed: 700 * kMiB, diskLimitMb: 1000, diskChecked: kNow - 300, dbLimitMb: 500, dbReadOnly: false, logins: ['anna', 'ben'] },
    { username: 'oldshop', domain: 'old-shop.example.com', status: 'suspended', php: '', siteId: null, created: kNow - 400 * 86400, suspended: kNow - 86400,
      dbSize: null, diskUsed: null, diskLimitMb: 2000, diskChecked: null, dbLimitMb: null, dbReadOnly: false, logins: [] },
    { username: 'shop', domain: 'shop.example.com', status: 'active', php: '8.2', siteId: 7, created: kNow - 30 * 86400, suspended: null,
      dbSize: 900 * kMiB, diskUsed: 1200 * kMiB, diskLimitMb: 1000, diskChecked: kNow - 300, dbLimitMb: 800, dbReadOnly: true, logins: [] },
    { username: 'fresh', domain: 'fresh.example.net', status: 'active', php: '8.2', siteId: 9, created: kNow - 86400, suspended: null,
      dbSize: 8 * 1024, diskUsed: 0, diskLimitMb: 100, diskChecked: kNow - 300, dbLimitMb: null, dbReadOnly: false, logins: [] },
  ],
};

export const quota = {
  off: { ok: true, mount: '/', fsType: 'ext4', supported: true, enabled: false, reason: '' },
  on: { ok: true, mount: '/home', fsType: 'ext4', supported: true, enabled: true, reason: '' },
  unsupported: { ok: true, mount: '/', fsType: 'xfs', supported: false, enabled: false, reason: 'hard quotas are automated for ext4 only so far' },
};

export const dns = {
  available: true, canManage: true, nameservers: ['ns1.example.net', 'ns2.example.net'], ipv4: '203.0.113.10', ipv6: '2001:db8::10',
  zones: [{ name: 'blog.example.org', records: 6, account: 'blog' }, { name: 'example.org', records: 3, account: '' }],
};

export const zone = {
  name: 'blog.example.org',
  types: ['A', 'AAAA', 'CNAME', 'MX', 'TXT', 'NS', 'SRV', 'CAA'],
  records: [
    { id: 1, name: 'blog.example.org', type: 'SOA', content: 'ns1.example.net. hostmaster.example.net. 2025120601 10800 3600 604800 3600', ttl: 3600 },
    { id: 2, name: 'blog.example.org', type: 'A', content: '203.0.113.10', ttl: 3600 },
    { id: 3, name: 'www.blog.example.org', type: 'CNAME', content: 'blog.example.org', ttl: 300 },
    { id: 4, name: 'blog.example.org', type: 'MX', content: '10 mail.example.org', ttl: 3600 },
    { id: 5, name: 'elsewhere.example.net', type: 'TXT', content: '"<b>v=spf1 mx -all</b>"', ttl: 60 },
  ],
};

export const folder = {
  ok: true, truncated: false,
  entries: [
    { name: 'img', dir: true, link: false, size: 4096, mtime: kNow - 3600, mode: '755' },
    { name: 'index.php', dir: false, link: false, size: 1536, mtime: kNow - 7200, mode: '644' },
    { name: 'shared', dir: true, link: true, size: 0, mtime: kNow - 86400, mode: '777' },
    { name: 'wp-config.php', dir: false, link: false, size: 3 * 1024 * 1024, mtime: kNow - 600, mode: '600' },
  ],
};

export const security = {
  ok: true, yourAddress: '198.51.100.7', canManage: true,
  firewall: {
    ok: true, installed: true, sshPort: 2222, active: true,
    rules: [
      { number: 1, to: '2222/tcp', action: 'ALLOW IN', from: 'Anywhere', ssh: true },
      { number: 2, to: '80/tcp', action: 'ALLOW IN', from: 'Anywhere', ssh: false },
      { number: 3, to: '443/tcp', action: 'ALLOW IN', from: 'Anywhere', ssh: false },
      { number: 4, to: '53', action: 'ALLOW IN', from: 'Anywhere', ssh: false },
      { number: 5, to: '5432/tcp', action: 'ALLOW IN', from: '203.0.113.0/24', ssh: false },
      { number: 6, to: '530/udp', action: 'ALLOW IN', from: 'Anywhere', ssh: false },
    ],
  },
  fail2ban: {
    ok: true, installed: true, running: true,
    jails: [
      { name: 'sshd', failed: 1, totalBanned: 14, banned: ['203.0.113.9', '198.51.100.7'] },
      { name: 'kovo-web', failed: 0, totalBanned: 0, banned: [] },
      { name: 'recidive', failed: 3, totalBanned: 2, banned: [] },
    ],
  },
};

export const updates = {
  ok: true, running: false, updates: 3, security: 1, lastCheck: kNow - 3600, rebootRequired: true, rebootPackages: ['linux-image-amd64'],
  packages: [
    { name: 'openssl', from: '3.0.15-1~deb12u1', to: '3.0.16-1~deb12u1', security: true },
    { name: 'tzdata', from: '2025a-0+deb12u1', to: '2025b-0+deb12u1', security: false },
    { name: 'curl', from: '7.88.1-10+deb12u8', to: '7.88.1-10+deb12u12', security: false },
  ],
  log: 'Reading package lists...\nDone\n', automatic: true, hostname: 'web1',
};

export const backups = {
  ok: true, destination: '/var/backups/kovodesk', keepDays: 7, running: false, next: 'Sun 2025-12-07 03:00:00 UTC',
  log: 'backup: done in 42 s', freeBytes: 40 * 1024 ** 3, totalBytes: 100 * 1024 ** 3, usedBytes: 55 * 1024 ** 3,
  backups: [
    { name: '2025-12-06_030000', bytes: 512 * kMiB, seconds: 42, created: kNow - 3600, panelBytes: 2 * kMiB, errors: ['shop: pg_dump failed: connection refused'],
      accounts: [
        { username: 'blog', domain: 'blog.example.org', homeBytes: 120 * kMiB, dbBytes: 3 * kMiB },
        { username: 'shop', domain: '', homeBytes: 300 * kMiB, dbBytes: 0 },
      ] },
    { name: '2025-12-05_030000', bytes: 500 * kMiB, seconds: 40, accounts: [{ username: 'blog', domain: 'blog.example.org', homeBytes: 1, dbBytes: 2 }], errors: [] },
    { name: 'handmade', bytes: 1024 },
  ],
};

// The search and server-health views against scripted answers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as data from './data.mjs';
import { shots, textLines, texts, until, usePanel } from './harness.mjs';

let fx;
const open = usePanel({
  ready: (env) => ({ fx } = env),
  answers: () => ({
    'GET /api/sites': data.sites,
    'GET /api/google': data.googleStates.connected,
    'GET /api/search': data.search,
    'GET /api/health': data.health,
  }),
  store: 'kovo.search',
});

describe('search', () => {
  test('defaults, tiles, private clicks, chart and lists', async () => {
    for (const stored of [undefined, '{broken']) {
      const page = await open('#/search', { stored });
      await page.waitForSelector('.rank');
      assert.deepEqual(fx.sent('GET', '/api/search').at(-1).query, { site: '1', range: '16m' });
      await page.done();
    }
    const page = await open('#/search');
    await page.waitForSelector('.rank');
    assert.deepEqual(await texts(page, '.tiles .tile .big'), ['48,210', '1,310', '3%', '14.3']);
    const body = await page.textContent('#view');
    assert.ok(body.includes('Google Search Console, 8/1/2025 – 11/30/2025. 210 of 1,310 clicks came from searches Google keeps private, so they are in the totals but not in the lists below.'));
    assert.ok(body.includes('Times shown in results per day'));
    assert.deepEqual(await texts(page, '.grid .card h2'), ['Searches', 'Pages', 'Countries', 'Devices']);
    assert.ok((await texts(page, '.grid td.name')).includes('Unknown'));
    assert.ok((await texts(page, '.grid td.name')).includes('<i>green beans</i>'));
    assert.equal(await page.$$eval('#view i', (i) => i.length), 0);
    assert.ok((await texts(page, '.grid td.muted')).includes('–'));
    assert.ok(body.includes('Connected as owner@example.org. Last update '));
    assert.ok(body.includes('Sites: blog.example.org (sc-domain:example.org)'));
    await page.hover('.chart rect.hover');
    assert.match(await page.textContent('.chart .tip'), /^\w{3}, \w{3} \d+, 2025: [\d,]+ times shown$/);
    await shots(page, 'search');
    await page.click('.seg.small >> text=Clicks');
    await page.waitForFunction(() => document.getElementById('view').textContent.includes('Clicks per day'));
    await page.click('.seg[aria-label="Date range"] >> text=3 months');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kovo.search')).range === '3m');
    await until(() => fx.sent('GET', '/api/search').at(-1).query.range === '3m');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('kovo.search')).metric), 'clicks');
    await page.done();
  });

  test('listed clicks equal to the total give no private-search sentence; empty data says how to import', async () => {
    fx.answer('GET /api/search', { ...data.search, totals: { ...data.search.totals, detailClicks: 1310 } });
    let page = await open('#/search');
    await page.waitForSelector('.rank');
    assert.ok(!(await page.textContent('#view')).includes('keeps private'));
    await page.done();
    fx.answer('GET /api/search', { empty: true });
    page = await open('#/search');
    await page.waitForFunction(() => document.getElementById('view').textContent.includes('No search-engine data for this site yet. Import it with: kovo-admin import-gsc HOST FILE.json'));
    await page.done();
  });

  test('the connection card in its three states, with a sign-in error first', async () => {
    fx.answer('GET /api/google', data.googleStates.unconfigured);
    let page = await open('#/search?google_error=access_denied');
    await page.waitForSelector('.card pre');
    assert.equal(await page.textContent('.card .error'), 'access_denied');
    assert.equal(await page.textContent('.card pre'), 'http://127.0.0.1:8095/oauth/google/callback');
    assert.ok((await page.textContent('#view')).includes('client_secret'));
    await shots(page, 'search-unconfigured');
    await page.done();
    fx.answer('GET /api/google', data.googleStates.configured);
    page = await open('#/search');
    await page.waitForSelector('a.btn');
    assert.equal(await page.getAttribute('a.btn', 'href'), '/oauth/google/start');
    assert.equal(await page.textContent('a.btn'), 'Connect Google');
    await page.done();
    fx.answer('GET /api/google', { ...data.googleStates.connected, lastSync: 0, properties: [] });
    page = await open('#/search');
    await page.waitForFunction(() => document.getElementById('view').textContent.includes('First update running…'));
    assert.ok((await page.textContent('#view')).includes("None of this account's Search Console properties match a site here."));
    await page.done();
  });

  test('"Update now" waits for a new sync, then draws again; leaving ends the wait', async () => {
    fx.answer('POST /api/google/sync', { ok: true });
    let page = await open('#/search', { clock: true });
    await page.waitForSelector('.rank');
    await page.click('text=Update now');
    assert.equal(await page.textContent('button.btn:has-text("Updating")'), 'Updating…');
    await page.handled('/api/google/sync', 1);
    assert.equal(fx.sent('POST', '/api/google/sync')[0].headers['x-kovo'], '1');
    const before = fx.sent('GET', '/api/google').length;
    await page.clock.runFor(3000);
    await page.handled('/api/google', before + 1);
    fx.answer('GET /api/google', { ...data.googleStates.connected, lastSync: data.now, lastResult: 'fresh' });
    const searches = fx.sent('GET', '/api/search').length;
    await page.clock.runFor(3000);
    await page.waitForFunction(() => document.getElementById('view').textContent.includes(': fresh'));
    await until(() => fx.sent('GET', '/api/search').length === searches + 1);
    await page.done();

    fx.answer('GET /api/google', data.googleStates.connected);
    page = await open('#/search', { clock: true });
    await page.waitForSelector('.rank');
    await page.click('text=Update now');
    await until(() => fx.sent('POST', '/api/google/sync').length === 2);
    await page.evaluate(() => { location.hash = '#/account'; });
    const polls = fx.sent('GET', '/api/google').length;
    await page.clock.runFor(30000);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('GET', '/api/google').length, polls);
    await page.done();
  });

  test('"Disconnect" asks first', async () => {
    fx.answer('POST /api/google/disconnect', { ok: true });
    const page = await open('#/search', { dialogs: [false, true] });
    await page.waitForSelector('.rank');
    await page.click('text=Disconnect');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/google/disconnect').length, 0);
    await page.click('text=Disconnect');
    await until(() => fx.sent('POST', '/api/google/disconnect').length === 1);
    assert.deepEqual(page.dialogs[0], ['confirm', 'Disconnect Google? Data already stored stays; daily updates stop.']);
    await page.done();
  });
});

describe('server health', () => {
  test('tiles, cards, charts and recent alerts', async () => {
    const page = await open('#/health', { clock: true });
    await page.waitForSelector('.charts');
    assert.equal(fx.sent('GET', '/api/health')[0].query.range, '24h');
    assert.deepEqual(await texts(page, '.tiles .tile h2'), ['CPU', 'Memory', 'Load', 'Network in', 'Web requests']);
    assert.deepEqual(await texts(page, '.tiles .tile .big'), ['32%', '63%', '0.81', '3.2 MB/s', '4.3']);
    assert.deepEqual(await textLines(page, '.tiles .tile .big'), [1, 1, 1, 1, 1]);
    assert.deepEqual(await texts(page, '.tiles .tile p'), ['1.2% waiting for disk', '5.0 GB of 8.0 GB · swap 25%', '0.62 · 0.50 · 4 CPUs',
      'per second · 812 KB/s out', 'per second · 3 of 150 workers busy']);
    const services = await texts(page, '.svc li');
    assert.match(services[0], /^apache2running · up 2h 0m · 50 MBRestart$/);
    assert.match(services[1], /^postgresqlready · up 1d 0hRestart$/);
    assert.equal(services[2], 'pdnsstopped (failed)Restart');
    assert.equal(services[3], 'redisnot installed');
    assert.deepEqual(await texts(page, '.disk'), ['/ /dev/vda1 · ext424 GB used of 80 GB · 52 GB free', '/srv /dev/vdb · xfs93 GB used of 100 GB · 7.0 GB free']);
    assert.deepEqual(await page.$$eval('.disk .fill', (f) => f.map((x) => x.style.width)), ['32%', '93%']);
    const body = await page.textContent('#view');
    for (const part of ['Version15.10', 'Up10d 0h', 'Connections13 of 100', 'Transactions24.6 per second', 'Webhookntfy · ntfy.sh',
      '1 open alert', 'Memory 92% used', 'Load 9.1 on 4 CPUs', 'cleared after 12m 30s', 'Last sample '])
      assert.ok(body.includes(part), part);
    assert.deepEqual(await texts(page, '.charts h2'), ['CPU busy', 'Waiting for disk', 'Memory used', 'Load (1 min)', 'Network in (MB/s)',
      'Network out (MB/s)', 'Disk reads (B/s)', 'Disk writes (KB/s)', 'PostgreSQL connections', 'PostgreSQL transactions per second',
      'Apache requests per second', 'Apache busy workers', 'Apache sent (KB/s)']);
    assert.equal(await page.$eval('.charts svg', (s) => s.getAttribute('height')), '150');
    await page.hover('.charts .card:nth-child(5) rect.hover');
    assert.match(await page.textContent('.charts .card:nth-child(5) .tip'), /^\w{3} \d+, \d?\d:\d\d [AP]M · ([\d.]+ (MB|KB)\/s|nothing measured)$/);
    await shots(page, 'health');
    await page.done();
  });

  test('agent failures, no sample and no measured series', async () => {
    const nulls = Object.fromEntries(Object.keys(data.health.history).map((k) => [k, k === 't' ? data.health.history.t : data.health.history.t.map(() => null)]));
    fx.answer('GET /api/health', {
      ...data.health, latest: null, history: nulls, alerts: [], notify: {},
      services: { ok: false, error: 'agent not reachable' }, disks: { ok: false, error: 'agent did not answer' }, system: { ok: false, error: 'x' },
    });
    const page = await open('#/health');
    await page.waitForSelector('.grid');
    const body = await page.textContent('#view');
    for (const part of ['Agent: agent not reachable', 'Agent: agent did not answer', 'Waiting for the first sample from kovo-collect.',
      'No samples in this range yet; kovo-collect takes one every 30 seconds.', 'Not set up. Add a [notify] section'])
      assert.ok(body.includes(part), part);
    assert.equal(await page.$$eval('.charts, .alerts', (c) => c.length), 0);
    assert.ok(!body.includes('Alerts in the last 7 days'));
    // Nothing stands in for the missing cards as text ("null" once did).
    assert.deepEqual(await page.$eval('.view-box', (v) => [...v.childNodes].filter((n) => n.nodeType !== Node.ELEMENT_NODE && n.textContent).map((n) => n.textContent)), []);
    assert.ok(!body.includes('null'));
    await page.done();
  });

  test('restart asks, reports a refusal and refreshes after its delay', async () => {
    fx.answer('POST /api/services/restart', (r) => (r.body.name === 'pdns'
      ? { status: 502, json: { ok: false, error: 'that service is not on the [health] services list' } }
      : { ok: true, queued: true }));
    const page = await open('#/health', { clock: true, dialogs: [false, true, true, true] });
    await page.waitForSelector('.svc');
    await page.click('.svc li:nth-child(3) button');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/services/restart').length, 0);
    await page.click('.svc li:nth-child(3) button');
    await until(() => page.dialogs.length === 3);
    await page.dialogsClosed();
    assert.deepEqual(page.dialogs, [['confirm', 'Restart pdns?'], ['confirm', 'Restart pdns?'],
      ['alert', 'Could not restart pdns: that service is not on the [health] services list']]);
    assert.deepEqual(fx.sent('POST', '/api/services/restart')[0].body, { name: 'pdns' });
    const before = fx.sent('GET', '/api/health').length;
    await page.clock.runFor(600);
    await until(() => fx.sent('GET', '/api/health').length === before + 1);
    await page.waitForSelector('.svc li:nth-child(1) button:not([disabled])');
    await page.click('.svc li:nth-child(1) button');
    await page.handled('/api/services/restart', 2);
    assert.equal(await page.getAttribute('.svc li:nth-child(1) button', 'title'), 'Restart apache2');
    await page.clock.runFor(1000);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('GET', '/api/health').length, before + 1);
    await page.clock.runFor(2100);
    await until(() => fx.sent('GET', '/api/health').length === before + 2);
    page.expectFailure('/api/services/restart');
    await page.done();
  });

  test('the test notification lists each channel', async () => {
    fx.answer('POST /api/notify/test', { results: [{ channel: 'webhook', ok: true, error: '' }, { channel: 'email', ok: false, error: 'connection refused' }] });
    let page = await open('#/health');
    await page.click('text=Send a test');
    await page.waitForFunction(() => document.getElementById('view').textContent.includes('webhook: sent · email: connection refused'));
    assert.equal(fx.sent('POST', '/api/notify/test')[0].headers['x-kovo'], '1');
    await page.done();
    // A server that has nothing to send to says so, not "failed (200)".
    fx.answer('POST /api/notify/test', { results: [] });
    page = await open('#/health');
    await page.click('text=Send a test');
    await page.handled('/api/notify/test', 1);
    const card = '.card:has(h2:text-is("Alert notifications"))';
    assert.equal(await page.textContent(`${card} .actions`), 'Send a testNothing is set up to send to.');
    await page.done();
  });

  test('with no channel set up there is no test to send', async () => {
    fx.answer('GET /api/health', { ...data.health, notify: {} });
    const page = await open('#/health');
    const card = '.card:has(h2:text-is("Alert notifications"))';
    await page.waitForSelector(card);
    assert.equal(await page.textContent(`${card} p`),
      'Not set up. Add a [notify] section to the config file: a webhook (ntfy for phone push, Discord, Slack) and/or email through an SMTP account you already have.');
    assert.equal(await page.locator(`${card} button`).count(), 0);
    await page.$eval(card, (c) => c.scrollIntoView());
    await shots(page, 'health-notify-none', null, { fullPage: false });
    await page.done();
  });

  test('range switch, 30-second polling that keeps the focus, and clean-up', async () => {
    const page = await open('#/health', { clock: true });
    await page.waitForSelector('.charts');
    await page.click('.seg[aria-label="History range"] >> text=7d');
    await until(() => fx.sent('GET', '/api/health').length === 2);
    assert.equal(fx.sent('GET', '/api/health')[1].query.range, '7d');
    assert.equal(await page.getAttribute('.seg[aria-label="History range"] button.on', 'title'), '7 days');
    await page.handled('/api/health', 2);
    // The range chosen keeps the focus, as does what the person moved it to.
    assert.equal(await page.evaluate(() => document.activeElement.title), '7 days');
    await page.focus('text=Send a test');
    await page.clock.runFor(30000);
    await until(() => fx.sent('GET', '/api/health').length === 3);
    assert.equal(fx.sent('GET', '/api/health')[2].query.range, '7d');
    await page.handled('/api/health', 3);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Send a test');
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.clock.runFor(90000);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('GET', '/api/health').length, 3);
    assert.equal(await page.$$eval('.chart', (c) => c.length), 0);
    await page.done();
  });
});

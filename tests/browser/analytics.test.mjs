// The overview and visitors views against scripted answers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as data from './data.mjs';
import { openPage, shots, texts, until, usePanel } from './harness.mjs';

let browser;
let fx;
const open = usePanel({
  ready: (env) => ({ browser, fx } = env),
  answers: () => ({
    'GET /api/overview': data.overview,
    'GET /api/sites': data.sites,
    'GET /api/visitors': data.visitors,
    'GET /api/page': data.page,
  }),
  store: 'kovo.visitors',
});

describe('overview', () => {
  test('cards, alert banner and the host name as title', async () => {
    const page = await open('#/');
    await page.waitForSelector('.cards');
    assert.equal(await page.textContent('#title'), 'web1.example.net');
    assert.deepEqual(await texts(page, '.cards h2'), ['Load', 'Memory', 'Disk (/)', 'System']);
    const body = await page.textContent('#view');
    for (const part of ['1 open alert', 'Disk /srv is 93% full · since', '0.42', '1-minute average across 4 CPUs',
      '3.0 GB', 'used of 8.0 GB', '24 GB', 'used of 80 GB · 52 GB free', 'running', 'Debian GNU/Linux 12 (bookworm)', '3d 5h', 'Sampled '])
      assert.ok(body.includes(part), part);
    assert.equal(await page.$eval('.cards .card:nth-child(2) .fill', (f) => f.style.width), '38%');
    // Used is the size less the free blocks; the blocks kept back for root
    // are neither used nor free, so the bar is the share of the two.
    assert.equal(await page.$eval('.cards .card:nth-child(3) .fill', (f) => f.style.width), '32%');
    await shots(page, 'overview');
    await page.done();
  });

  test('an agent failure shows beside Agent; no sample waits for kovo-collect', async () => {
    fx.answer('GET /api/overview', { agent: { ok: false, error: 'agent not reachable' }, sample: null, alerts: [] });
    const page = await open('#/');
    await page.waitForSelector('.cards');
    assert.equal(await page.textContent('#title'), 'Overview');
    assert.deepEqual(await texts(page, '.cards h2'), ['System']);
    assert.equal(await page.textContent('.kv dd'), 'agent not reachable');
    assert.equal(await page.$$eval('.kv dd .dot.on', (d) => d.length), 0);
    assert.equal(await page.$$eval('.alerts', (d) => d.length), 0);
    assert.ok((await page.textContent('#view')).endsWith('Waiting for the first sample from kovo-collect'));
    fx.answer('GET /api/overview', { ...data.overview, agent: { ok: false, error: 'agent did not answer' } });
    await page.evaluate(() => { location.hash = '#/?again'; });
    await page.waitForSelector('.cards .card:nth-child(4)');
    assert.ok((await page.textContent('#view')).includes('1-minute average'));
    assert.ok(!(await page.textContent('#view')).includes('across'));
    await page.done();
  });

  test('polls every 15 s and stops when left; the focus stays where it was', async () => {
    const page = await open('#/', { clock: true });
    await page.waitForSelector('.cards');
    await page.focus('.alerts a');
    for (const count of [2, 3]) {
      await page.clock.runFor(15000);
      await page.handled('/api/overview', count);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Server health');
    }
    const polled = fx.sent('GET', '/api/overview').length;
    assert.equal(polled, 3);
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.clock.runFor(60000);
    assert.equal(fx.sent('GET', '/api/overview').length, polled);
    await page.done();
  });
});

describe('visitors', () => {
  test('defaults, tiles, filter line, chart and lists', async () => {
    const page = await open('#/visitors');
    await page.waitForSelector('.rank');
    const q = fx.sent('GET', '/api/visitors')[0].query;
    assert.deepEqual(q, { site: '1', range: 'today' });
    assert.deepEqual(await texts(page, '.tiles .tile h2'), ['People', 'Visits', 'Page views', 'Bounce rate', 'Avg. visit']);
    assert.deepEqual(await texts(page, '.tiles .tile .big'), ['412', '530', '1,288', '46%', '2m 11s']);
    const body = await page.textContent('#view');
    assert.ok(body.includes('Not counted: 97 unverified browsers (no styles or scripts loaded, no outside referrer — mostly disguised scrapers). 12 scanners probing for security holes. 2,210 of 5,120 requests came from identified crawlers.'));
    assert.ok(body.includes('Visitors per hour'));
    assert.deepEqual(await texts(page, '.grid .card h2'), ['Top pages', 'Where visits came from', 'Search terms', 'Countries', 'Devices',
      'Browsers', 'Operating systems', 'Crawlers', 'Broken links (404)']);
    const labels = await texts(page, '.grid .rank td.name');
    for (const l of ['Google · Search', 'Direct / unknown', 'Mastodon · Social', 'ChatGPT · AI assistant', 'x · mystery', '\u{1F1E9}\u{1F1EA} Germany', '\u{1F3F3} Unknown', 'Desktop'])
      assert.ok(labels.includes(l), l);
    assert.ok(body.includes('Google and most engines no longer pass search terms to websites.'));
    assert.deepEqual(await texts(page, '.grid .card:first-child td.muted'), ['41s', '–', '1m 35s']);
    assert.equal(await page.$$eval('.chart path.line', (p) => p.length), 1);
    assert.equal(await page.$eval('.seg[aria-label="Date range"] .on', (b) => b.textContent), 'Today');
    await page.hover('.chart rect.hover');
    assert.match(await page.textContent('.chart .tip'), /: \d+ visitors$/);
    await shots(page, 'visitors');
    await page.done();
  });

  test('empty search terms point to the Search page for a maintainer only, who has it', async () => {
    const kGone = 'Google and most engines no longer pass search terms to websites.';
    for (const [role, said] of [['maintainer', `${kGone} The Search page shows what Google reports.`], ['customer', kGone]]) {
      const page = await open('#/visitors', { role });
      await page.waitForSelector('.rank');
      const card = '.grid .card:has(h2:text-is("Search terms"))';
      assert.equal(await page.textContent(`${card} .muted`), said, role);
      assert.equal(await page.isVisible('.nav a[data-view=search]'), role === 'maintainer', role);
      await page.done();
    }
  });

  test("today's hours still to come are not drawn; past hours are drawn as answered, zeros too", async () => {
    // The page's clock stands at data.now, 05:46 UTC: today's series as the
    // API answers it holds all 24 hours, those after 05:00 as 0.
    const midnight = data.now - (data.now % 86400);
    const today = Array.from({ length: 24 }, (_, h) => [midnight + h * 3600, h > 5 || h === 3 ? 0 : 10 + h, h > 5 ? 0 : 20 + h]);
    // [the series answered, the points drawn, the last hour drawn]
    const cases = [[today, 6, '5:00 AM'], [data.visitors.series, 24, '4:46 AM']];
    const vertices = (selector) => page.$eval(selector, (p) => p.getAttribute('d').match(/[ML]/g).length);
    let page;
    for (const [series, drawn, last] of cases) {
      fx.answer('GET /api/visitors', { ...data.visitors, series });
      fx.answer('GET /api/page', { ...data.page, series: series.map((r) => [r[0], r[2]]) });
      page = await open('#/visitors', { clock: true });
      await page.waitForSelector('.chart path.line');
      await page.click('.rank .pick >> nth=0');
      await page.waitForSelector('.detail .chart path.line');
      for (const chart of ['.card:not(.detail) > div > .chart', '.detail .chart']) {
        assert.equal(await page.$$eval(`${chart} path.line`, (p) => p.length), 1, chart);
        assert.equal(await vertices(`${chart} path.line`), drawn, chart);
        // The time under the last point, which now stands at the right edge, is whole.
        const cut = await page.$eval(`${chart} svg`, (svg) => {
          const box = svg.getBoundingClientRect();
          return [...svg.querySelectorAll('text.tick')].map((t) => [t.textContent, t.getBoundingClientRect()])
            .filter(([, b]) => b.left < box.left || b.right > box.right).map(([text]) => text);
        });
        assert.deepEqual(cut, [], chart);
        const box = await page.locator(`${chart} rect.hover`).boundingBox();
        await page.hover(`${chart} rect.hover`, { position: { x: box.width - 1, y: box.height / 2 } });
        assert.match(await page.textContent(`${chart} .tip`), new RegExp(`, ${last}: `), chart);
      }
      await page.done();
    }
  });

  test('counts of one are singular, with and without unverified browsers', async () => {
    fx.answer('GET /api/visitors', { ...data.visitors, totals: { ...data.visitors.totals, unverifiedVisitors: 1, scanners: 1, botRequests: 0, requests: 1 } });
    const page = await open('#/visitors');
    await page.waitForSelector('.rank');
    assert.ok((await page.textContent('#view')).includes('Not counted: 1 unverified browser (no styles or scripts loaded, no outside referrer — mostly disguised scrapers). '
      + '1 scanner probing for security holes. 0 of 1 request came from identified crawlers.'));
    await page.click('label.check:has-text("Include unverified") input');
    await page.waitForFunction(() => document.getElementById('view').textContent.includes('Including 1 unverified browser. 1 scanner probing'));
    await page.done();
  });

  test('choices are stored and read back; unreadable stored value gives defaults', async () => {
    for (const stored of ['{not json', '"x"']) {
      const page = await open('#/visitors', { stored });
      await page.waitForSelector('.rank');
      assert.deepEqual(fx.sent('GET', '/api/visitors').at(-1).query, { site: '1', range: 'today' });
      await page.done();
    }
    const page = await open('#/visitors', { stored: JSON.stringify({ range: '30d', all: true, site: 7, metric: 'pageviews' }) });
    await page.waitForSelector('.rank');
    assert.deepEqual(fx.sent('GET', '/api/visitors').at(-1).query, { site: '7', range: '30d', all: '1' });
    assert.equal(await page.$eval('select[aria-label=Site]', (s) => s.value), '7');
    assert.ok((await page.textContent('#view')).includes('Including 97 unverified browsers. '));
    assert.equal(await page.textContent('.tiles .tile h2'), 'Visitors');
    assert.ok((await page.textContent('#view')).includes('Page views per hour'));
    await page.click('.seg[aria-label="Date range"] >> text=7 days');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kovo.visitors')).range === '7d');
    await page.click('label.check:has-text("Include unverified") input');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kovo.visitors')).all === false);
    await until(() => !('all' in fx.sent('GET', '/api/visitors').at(-1).query));
    assert.deepEqual(fx.sent('GET', '/api/visitors').at(-1).query, { site: '7', range: '7d' });
    await page.click('.seg.small >> text=Visitors');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kovo.visitors')).metric === 'visitors');
    await page.selectOption('select[aria-label=Site]', '1');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kovo.visitors')).site === 1);
    await page.done();
  });

  test('the site in the hash wins when known and is stored; an unknown one is ignored', async () => {
    const page = await open('#/visitors?site=99', { stored: JSON.stringify({ site: 7 }) });
    await page.waitForSelector('.rank');
    assert.equal(fx.sent('GET', '/api/visitors').at(-1).query.site, '7');
    assert.equal(await page.evaluate(() => localStorage.getItem('kovo.visitors')), JSON.stringify({ site: 7 }));
    await page.evaluate(() => { location.hash = '#/visitors?site=1'; });
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kovo.visitors')).site === 1);
    await page.done();
  });

  test('no sites says how to add one', async () => {
    fx.answer('GET /api/sites', { sites: [] });
    const page = await open('#/visitors');
    await page.waitForFunction(() => document.getElementById('view').textContent !== '');
    assert.equal(await page.textContent('#view'), 'No sites yet. Add one with: kovo-admin add-site HOST "Name"');
    assert.equal(fx.sent('GET', '/api/live').length, 0);
    await page.done();
  });

  test('page detail opens from a top page and closes', async () => {
    const page = await open('#/visitors');
    await page.click('.rank .pick >> nth=0');
    await page.waitForSelector('.detail');
    assert.deepEqual(fx.sent('GET', '/api/page').at(-1).query, { site: '1', range: 'today', path: '/' });
    const body = await page.textContent('.detail');
    for (const part of ['Page: /', 'Views640', 'People300', 'Time on page41s', 'Server response82 ms', 'No outside links brought visitors here.', 'Page detail comes from raw hits, kept from '])
      assert.ok(body.includes(part), part);
    assert.equal(await page.$$eval('.detail svg', (s) => s[0].getAttribute('height')), '160');
    fx.answer('GET /api/page', { ...data.page, avgSeconds: 0, avgResponseMs: 0, rawFrom: 0 });
    await page.click('.rank .pick >> nth=1');
    await page.waitForFunction(() => document.querySelector('.detail h2').textContent.includes('/blog/'));
    const second = await page.textContent('.detail');
    assert.ok(second.includes('Time on page–needs the snippet below'));
    assert.ok(second.includes('Server response–needs %D in the log format'));
    assert.ok(!second.includes('raw hits'));
    await page.click('.detail >> text=Close');
    assert.equal(await page.$$eval('.detail', (d) => d.length), 0);
    fx.answer('GET /api/page', { status: 400, json: { error: 'unknown range or page' } });
    page.expectFailure('/api/page');
    await page.click('.rank .pick >> nth=0');
    await page.waitForTimeout(200);
    assert.equal(await page.$$eval('.detail', (d) => d.length), 0);
    await page.done();
  });

  test('live feed: snapshot, new hits, crawlers, badges, reconnect and clean-up', async () => {
    const page = await open('#/visitors');
    await page.waitForFunction(() => document.querySelector('.live .dot.on'));
    assert.deepEqual(fx.streamQueries(), [{ site: '1' }]);
    fx.push('snapshot', { recent: [], browsers: 0, crawlers: 1 });
    await page.waitForFunction(() => document.querySelector('.live-head').textContent.includes('0 browsing now · 1 crawler (last 5 minutes)'));
    assert.equal(await page.textContent('.feed'), 'No page views yet.');
    fx.push('snapshot', {
      recent: [
        data.hit(1, { kind: 'direct', assets: false, path: '/<b>bold</b>' }),
        data.hit(2, { kind: 'internal', assets: true }),
        data.hit(3, { kind: 'search', source: 'Google', assets: false }),
        data.hit(4, { crawler: 'Googlebot', assets: false }),
      ],
      browsers: 3, crawlers: 2,
    });
    await page.waitForFunction(() => document.querySelectorAll('.feed li').length === 3);
    assert.deepEqual(await texts(page, '.feed .badge'), ['Person', 'Person', 'Unverified']);
    assert.deepEqual(await texts(page, '.feed .path'), ['/p3', '/p2', '/<b>bold</b>']);
    assert.equal(await page.$$eval('.feed b', (b) => b.length), 0);
    assert.ok((await texts(page, '.feed li'))[0].includes('Google · Search · desktop, Firefox'));
    assert.ok((await page.textContent('.live-head')).includes('3 browsing now · 2 crawlers (last 5 minutes)'));
    await page.click('label.check:has-text("Show crawlers") input');
    assert.deepEqual(await texts(page, '.feed .badge'), ['Googlebot', 'Person', 'Person', 'Unverified']);
    await page.click('label.check:has-text("Show crawlers") input');

    // 250 new hits, every fifth a crawler: 200 kept, the newest 15 browsers shown.
    const hits = Array.from({ length: 250 }, (_, i) => data.hit(100 + i, { crawler: i % 5 === 0 ? 'bingbot' : '' }));
    fx.push('hits', { hits, browsers: 9, crawlers: 1 });
    await page.waitForFunction(() => document.querySelector('.feed .path').textContent === '/p349');
    const paths = await texts(page, '.feed .path');
    assert.equal(paths.length, 15);
    const expected = hits.filter((h) => !h[10]).slice(-15).reverse().map((h) => h[2]);
    assert.deepEqual(paths, expected);
    await page.click('label.check:has-text("Show crawlers") input');
    const all = await texts(page, '.feed .path');
    assert.deepEqual(all, hits.slice(-15).reverse().map((h) => h[2]));
    const kept = await page.evaluate(() => document.querySelectorAll('.feed li').length);
    assert.equal(kept, 15);

    fx.dropStreams();
    await page.waitForFunction(() => document.querySelector('.live-head').textContent.includes('Reconnecting…'));
    assert.equal(await page.$$eval('.live .dot.on', (d) => d.length), 0);
    await page.waitForFunction(() => document.querySelector('.live .dot.on'), null, { timeout: 10000 });

    await page.selectOption('select[aria-label=Site]', '7');
    await page.waitForFunction(() => document.querySelector('.live .dot.on'));
    await until(() => JSON.stringify(fx.streamQueries()) === '[{"site":"7"}]');
    assert.deepEqual(fx.streamQueries(), [{ site: '7' }]);

    await page.evaluate(() => { location.hash = '#/account'; });
    await until(() => fx.streamCount() === 0);
    page.expectFailure('/api/live');
    await page.done();
  });

  test('the snippet card copies its texts', async () => {
    const page = await open('#/visitors', { permissions: ['clipboard-read', 'clipboard-write'] });
    await page.waitForSelector('.rank');
    await page.click('summary:has-text("Measure time on page")');
    const blocks = await texts(page, 'pre.snippet');
    assert.ok(blocks[0].startsWith("<script>\n// Kovodesk: time on page. No cookies; reports land in the server's own access log."));
    assert.equal(blocks[1], '# answer the time-on-page reports instantly (before WordPress or any other rules)\nRewriteEngine On\nRewriteRule ^kovo-b$ - [R=204,L]');
    await page.click('.snippet-card button >> nth=1');
    await page.waitForFunction(() => document.querySelectorAll('.snippet-card button')[1].textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), blocks[1]);
    await page.waitForFunction(() => document.querySelectorAll('.snippet-card button')[1].textContent === 'Copy', null, { timeout: 4000 });
    await page.done();
  });

  test('the snippet reports whole visible seconds and carries short visits over', async () => {
    const page = await open('#/visitors');
    await page.waitForSelector('.rank');
    const snippet = await page.textContent('pre.snippet');
    await page.done();

    // A site of its own, without the panel's policy, where the snippet runs.
    const site = await openPage(browser);
    const beacons = [];
    await site.route('http://site.test/**', async (route) => {
      const url = new URL(route.request().url());
      if (url.pathname === '/kovo-b') {
        beacons.push([route.request().method(), url.searchParams.get('p'), url.searchParams.get('t')]);
        await route.fulfill({ status: 204 });
      } else {
        await route.fulfill({ status: 200, contentType: 'text/html', body: `<!doctype html><title>t</title><p>hi</p>${snippet}` });
      }
    });
    await site.clock.install({ time: 0 });
    await site.clock.pauseAt(1000);
    await site.goto('http://site.test/a%20b/page?x=1');
    const visibility = async (state) => {
      await site.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
      await site.waitForTimeout(100);
    };
    await site.clock.runFor(600);
    await visibility('hidden');
    assert.deepEqual(beacons, []);
    await visibility('visible');
    await site.clock.runFor(1000);
    await visibility('hidden'); // 0.6 + 1.0 s: reports 2
    await until(() => beacons.length === 1);
    await visibility('visible');
    await site.clock.runFor(1400);
    await visibility('hidden'); // 1.4 s: reports 1
    await until(() => beacons.length === 2);
    await visibility('visible');
    await site.clock.runFor(1600);
    await site.evaluate(() => window.dispatchEvent(new Event('pagehide'))); // 1.6 s: reports 2
    await until(() => beacons.length === 3);
    assert.deepEqual(beacons, [['POST', '/a%20b/page', '2'], ['POST', '/a%20b/page', '1'], ['POST', '/a%20b/page', '2']]);
    await site.done();
  });
});

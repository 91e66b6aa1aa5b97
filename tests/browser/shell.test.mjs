// The sign-in page, the shell and its router, the shared helpers and the chart.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, test } from 'node:test';
import { me, openPage, shots, signIn, until, useBrowser } from './harness.mjs';

let browser;
let fx;
useBrowser((env) => ({ browser, fx } = env));

describe('sign-in page', () => {
  const cases = [
    { name: 'refused', answer: { status: 401, json: { error: 'Wrong user name or password.' } }, shown: 'Wrong user name or password.' },
    { name: 'unreadable', answer: { status: 502, body: '<html>proxy</html>', type: 'text/html' }, shown: 'Sign-in failed.' },
    { name: 'no error member', answer: { status: 429, json: {} }, shown: 'Sign-in failed.' },
  ];
  for (const c of cases) {
    test(`a ${c.name} sign-in shows its text and selects the password`, async () => {
      fx.answer('POST /api/login', c.answer);
      const page = await openPage(browser);
      await page.goto(`${fx.url}/login`);
      assert.equal(await page.title(), 'Sign in · Kovodesk');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
      await page.fill('#username', ' admin ');
      await page.fill('#password', 'secret pass');
      await page.click('button[type=submit]');
      await page.waitForFunction((t) => document.getElementById('error').textContent === t, c.shown);
      assert.equal(await page.isEnabled('button[type=submit]'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
      const sent = fx.sent('POST', '/api/login').at(-1);
      assert.deepEqual(sent.body, { username: ' admin ', password: 'secret pass' });
      assert.equal(sent.headers['x-kovo'], '1');
      if (c.name === 'refused') await shots(page, 'login');
      page.expectFailure('/api/login');
      await page.done();
    });
  }

  test('no connection reads "Cannot reach the server."', async () => {
    const page = await openPage(browser);
    await page.goto(`${fx.url}/login`);
    await page.route('**/api/login', (route) => route.abort());
    await page.fill('#username', 'admin');
    await page.fill('#password', 'x');
    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.getElementById('error').textContent === 'Cannot reach the server.');
    page.expectFailure('/api/login');
    await page.done();
  });

  test('a good sign-in goes to the panel', async () => {
    fx.answer('POST /api/login', { ok: true });
    fx.answer('GET /api/me', me('customer'));
    fx.answer('GET /api/hosting', { canManage: false, accounts: [] });
    const page = await openPage(browser);
    await page.goto(`${fx.url}/login`);
    await signIn(page, 'shopowner', 'correct horse');
    await page.waitForSelector('#user:not(:empty)');
    await page.done();
  });
});

describe('shell', () => {
  test('a 401 from /api/me ends at the sign-in page', async () => {
    fx.answer('GET /api/me', { status: 401, json: { error: 'sign in first' } });
    const page = await openPage(browser);
    await page.goto(`${fx.url}/`);
    await page.waitForURL(`${fx.url}/login`);
    page.expectFailure('/api/me');
    await page.done();
  });

  test('user link, footer and sign-out', async () => {
    for (const [role, shown] of [['maintainer', 'admin (maintainer)'], ['customer', 'shopowner']]) {
      fx.answer('GET /api/me', me(role));
      fx.answer('POST /api/logout', { ok: true });
      const page = await openPage(browser);
      await page.goto(`${fx.url}/#/account`);
      await page.waitForSelector('#user:not(:empty)');
      assert.equal(await page.textContent('#user'), shown);
      assert.equal(await page.getAttribute('#user', 'title'), 'Your password');
      assert.equal(await page.textContent('#foot'), 'Kovodesk 0.1 · IP-to-country data by DB-IP (CC BY 4.0)');
      assert.equal(await page.getAttribute('body', 'data-role'), role);
      const before = fx.sent('POST', '/api/logout').length;
      await page.click('#signout');
      await page.waitForURL(`${fx.url}/login`);
      const sent = fx.sent('POST', '/api/logout');
      assert.equal(sent.length, before + 1);
      assert.equal(sent.at(-1).headers['x-kovo'], '1');
      await page.done();
    }
  });

  test('a view refused while signing out leaves for the sign-in page once', async () => {
    // The view's request is held until the sign-out is in, then refused; the
    // sign-in page comes only after the refusal, so the two meet.
    let signedOut;
    const out = new Promise((resolve) => { signedOut = resolve; });
    fx.answer('GET /api/me', me('customer'));
    fx.answer('POST /api/logout', () => { signedOut(); return { ok: true }; });
    fx.answer('GET /api/hosting', async () => { await out; return { status: 401, json: { error: 'sign in first' } }; });
    const page = await openPage(browser);
    let refused;
    const refusal = new Promise((resolve) => { refused = resolve; });
    page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/hosting') refused(); });
    await page.route('**/login', async (route) => {
      await refusal;
      await new Promise((resolve) => setTimeout(resolve, 300));
      await route.continue();
    });
    const trips = [];
    page.on('request', (r) => { if (r.isNavigationRequest()) trips.push(new URL(r.url()).pathname); });
    await page.goto(`${fx.url}/#/hosting`);
    await until(() => fx.sent('GET', '/api/hosting').length > 0);
    await page.click('#signout');
    await page.waitForURL(`${fx.url}/login`);
    assert.deepEqual(trips, ['/', '/login']);
    page.expectFailure('/api/hosting');
    await page.done();
    fx.forget('GET /api/hosting');
  });

  test('both pages name their icon, so the browser never asks /favicon.ico', async () => {
    fx.answer('GET /api/me', me('customer'));
    fx.answer('GET /api/hosting', { canManage: false, accounts: [] });
    for (const where of ['/login', '/']) {
      const before = fx.sent('GET', '/static/icon.svg').length;
      const page = await openPage(browser);
      await page.goto(`${fx.url}${where}`);
      assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/static/icon.svg');
      await until(() => fx.sent('GET', '/static/icon.svg').length > before);
      const icon = await page.request.get(`${fx.url}/static/icon.svg`);
      assert.equal(icon.headers()['content-type'], 'image/svg+xml');
      assert.ok((await icon.text()).startsWith('<svg '));
      await page.done();
    }
    assert.deepEqual(fx.sent('GET', '/favicon.ico'), []);
  });

  test('the router chooses the view by role', async () => {
    const cases = [
      ['maintainer', '', 'overview'],
      ['maintainer', '#/', 'overview'],
      ['maintainer', '#/nonsense', 'overview'],
      ['maintainer', '#/search', 'search'],
      ['maintainer', '#health', 'health'],
      ['maintainer', '#/backups?x=1', 'backups'],
      ['customer', '', 'hosting'],
      ['customer', '#/search', 'hosting'],
      ['customer', '#/overview', 'hosting'],
      ['customer', '#/security', 'hosting'],
      ['customer', '#/nonsense', 'hosting'],
      ['customer', '#/visitors', 'visitors'],
      ['customer', '#/dns', 'dns'],
      ['customer', '#/files', 'files'],
      ['customer', '#/account', 'account'],
    ];
    for (const role of ['maintainer', 'customer']) {
      fx.answer('GET /api/me', me(role));
      const page = await openPage(browser);
      // The views' own requests are not answered here: the router is the subject.
      await page.route(/\/api\/(?!me)/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
      await page.goto(`${fx.url}/`);
      await page.waitForSelector('#user:not(:empty)');
      for (const [who, hash, view] of cases) {
        if (who !== role) continue;
        await page.evaluate((h) => { location.hash = h; }, hash || '#');
        await page.waitForFunction((v) => {
          const active = [...document.querySelectorAll('.nav a.active')].map((a) => a.dataset.view);
          return v === 'files' || v === 'account' ? active.length === 0 : active.length === 1 && active[0] === v;
        }, view);
        const expected = { overview: 'Overview', visitors: 'Visitors', search: 'Search', health: 'Server health', hosting: 'Hosting',
          dns: 'DNS', files: 'Files', security: 'Security', backups: 'Backups', account: 'Your password' }[view];
        assert.equal(await page.textContent('#title'), expected, `${role} ${hash}`);
      }
      const visible = await page.$$eval('.nav > li', (items) => items.filter((li) => li.offsetParent !== null).map((li) => li.textContent.trim()));
      assert.deepEqual(visible, role === 'maintainer'
        ? ['Overview', 'Visitors', 'Search', 'Server health', 'Hosting', 'DNS', 'Security', 'Backups', 'Email P6', '', 'Velmora soon']
        : ['Visitors', 'Hosting', 'DNS']);
      await page.done();
    }
  });
});

// The helpers run in the browser, imported as the views import them.
async function helpersPage() {
  fx.answer('GET /api/me', me('customer'));
  const page = await openPage(browser);
  await page.goto(`${fx.url}/login`);
  return page;
}

describe('harness', () => {
  test('an inline style attribute is caught as a CSP violation', async () => {
    const page = await helpersPage();
    await page.evaluate(() => {
      const d = document.createElement('div');
      d.setAttribute('style', 'color: red');
      document.body.append(d);
    });
    // The harness's own report comes last, after the browser's line.
    await until(() => page.problems.some((p) => p.text.includes('CSP violation: style-src')));
    page.problems.length = 0;
    await page.done();
  });
});

describe('helpers', () => {
  test('bytes, duration, percent, flag and countryName', async () => {
    const page = await helpersPage();
    const got = await page.evaluate(async () => {
      const u = await import('/static/util.js');
      return {
        bytes: [0, 999, 1024, 1536, 15 * 1024, 1024 ** 2 * 5.25, 1024 ** 5 * 3].map(u.bytes),
        duration: [7, 59.6, 245, 7200, 90061, 0.4].map(u.duration),
        percent: [0.256, 0, 1].map(u.percent),
        flag: ['de', 'US', '', 'DEU', null].map(u.flag),
        country: ['DE', '', 'XZ'].map(u.countryName),
      };
    });
    assert.deepEqual(got.bytes, ['0 B', '999 B', '1.0 KB', '1.5 KB', '15 KB', '5.3 MB', '3072 TB']);
    assert.deepEqual(got.duration, ['7s', '1m 0s', '4m 5s', '2h 0m', '1d 1h', '0s']);
    assert.deepEqual(got.percent, ['26%', '0%', '100%']);
    assert.deepEqual(got.flag, ['\u{1F1E9}\u{1F1EA}', '\u{1F1FA}\u{1F1F8}', '\u{1F3F3}', '\u{1F3F3}', '\u{1F3F3}']);
    assert.equal(got.country[0], 'Germany');
    assert.equal(got.country[1], 'Unknown');
    assert.equal(typeof got.country[2], 'string');
    await page.done();
  });

  test('API queries keep spaces and plus signs apart', async () => {
    const page = await helpersPage();
    const got = await page.evaluate(async () => {
      const u = await import('/static/util.js');
      return u.apiQuery({ user: 'blog', path: 'a b+c/d&e=f?ü#', 'k y': 1 });
    });
    assert.equal(got, 'user=blog&path=a%20b%2Bc%2Fd%26e%3Df%3F%C3%BC%23&k%20y=1');
    await page.done();
  });

  test('meter colours and fill', async () => {
    const page = await helpersPage();
    const got = await page.evaluate(async () => {
      const u = await import('/static/util.js');
      return [0.5, 0.75, 0.76, 0.9, 0.91, 1.4, -0.2].map((f) => {
        const m = u.meter(f);
        const fill = m.firstChild;
        return [m.className, fill.className, fill.style.width];
      });
    });
    assert.deepEqual(got, [
      ['meter', 'fill', '50%'], ['meter', 'fill', '75%'], ['meter', 'fill warn', '76%'], ['meter', 'fill warn', '90%'],
      ['meter', 'fill bad', '91%'], ['meter', 'fill bad', '100%'], ['meter', 'fill', '0%'],
    ]);
    await page.done();
  });

  test('a ranked list offers CSV written by the quoting rules', async () => {
    const page = await helpersPage();
    await page.evaluate(async () => {
      const u = await import('/static/util.js');
      const rows = [['/a,"b"', 0, 'x'], ['line\nbreak', 0, null], ['cr\ronly', 0, 'z'], [null, 0, 'w']];
      document.body.replaceChildren(u.table('Top pages!', rows, {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Views', extra: [['Note', (r) => r[2]]],
      }));
    });
    assert.equal(await page.getAttribute('button.link', 'title'), 'Save "Top pages!" as CSV');
    const widths = await page.$$eval('.rank .bar', (bars) => bars.map((b) => b.style.width));
    assert.deepEqual(widths, ['0%', '0%', '0%', '0%']);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button.link')]);
    assert.equal(download.suggestedFilename(), 'top-pages-.csv');
    const text = await readFile(await download.path(), 'utf8');
    assert.equal(text, ',Views,Note\r\n"/a,""b""",0,x\r\n"line\nbreak",0,\r\n"cr\ronly",0,z\r\n,0,w');
    await page.done();
  });

  test('CSV text cells that a spreadsheet would run as formulas start with an apostrophe', async () => {
    const page = await helpersPage();
    // [label, value, note] and the line each row becomes.
    const cases = [
      [['=HYPERLINK("http://x")', 3, 'ok'], `"'=HYPERLINK(""http://x"")",3,ok`],
      [['+1', 0, '-5'], "'+1,0,'-5"],
      [['-2+3', -5, '–'], "'-2+3,-5,–"],
      [['@SUM(A1)', 1.5, '@'], "'@SUM(A1),1.5,'@"],
      [['\tcmd', 0, '\r=x'], `"'\tcmd",0,"'\r=x"`],
      [['/a=b,c', 0, ' =x'], '"/a=b,c",0, =x'],
    ];
    await page.evaluate(async (rows) => {
      const u = await import('/static/util.js');
      document.body.replaceChildren(u.table('Search terms', rows, {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Visits', extra: [['Note', (r) => r[2]]],
      }));
    }, cases.map(([row]) => row));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button.link')]);
    const text = await readFile(await download.path(), 'utf8');
    assert.deepEqual(text.split('\r\n'), [',Visits,Note', ...cases.map(([, line]) => line)]);
    await page.done();
  });

  test('CSV cells with a line break, a quote, a comma, a semicolon or a tab are quoted, after the apostrophe', async () => {
    const page = await helpersPage();
    // [label, note] and the line each row becomes: no cell starts a row or a
    // column of its own.
    const cases = [
      [['/a\r=1+1', 'x'], '"/a\r=1+1",1,x'],
      [['/a\n=1+1', 'x'], '"/a\n=1+1",1,x'],
      [['/a\r\n=1+1', 'x'], '"/a\r\n=1+1",1,x'],
      [['/q?s="x"', 'x'], '"/q?s=""x""",1,x'],
      [['/a,=1+1', 'x'], '"/a,=1+1",1,x'],
      [['/a;=1+1', 'x'], '"/a;=1+1",1,x'],
      [['/t\t=1+1', 'x\ty'], '"/t\t=1+1",1,"x\ty"'],
      [['=1;2', '\n+1'], `"'=1;2",1,"\n+1"`],
      [['-"x",y', '@a\rb'], `"'-""x"",y",1,"'@a\rb"`],
      [['/plain', 'x y'], '/plain,1,x y'],
    ];
    await page.evaluate(async (rows) => {
      const u = await import('/static/util.js');
      document.body.replaceChildren(u.table('Pages', rows, {
        label: (r) => r[0], value: () => 1, valueName: 'Views', extra: [['Note', (r) => r[1]]],
      }));
    }, cases.map(([row]) => row));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button.link')]);
    const text = await readFile(await download.path(), 'utf8');
    assert.equal(text, [',Views,Note', ...cases.map(([, line]) => line)].join('\r\n'));
    await page.done();
  });

  test('a ranked list draws bars against its largest value and picks rows', async () => {
    const page = await helpersPage();
    const got = await page.evaluate(async () => {
      const u = await import('/static/util.js');
      const picked = [];
      const card = u.table('Pages', [['/', 50], ['/x', 25]], {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Views', onPick: (r) => picked.push(r[0]),
      });
      document.body.replaceChildren(card, u.table('Empty', [], { label: (r) => r, value: (r) => r, valueName: 'V' }));
      card.querySelectorAll('.pick')[1].click();
      return {
        widths: [...card.querySelectorAll('.bar')].map((b) => b.style.width),
        values: [...card.querySelectorAll('td.num')].map((td) => td.textContent),
        picked,
        empty: document.body.lastChild.textContent,
      };
    });
    assert.deepEqual(got.widths, ['100%', '50%']);
    assert.deepEqual(got.values, ['50', '25']);
    assert.deepEqual(got.picked, ['/x']);
    assert.equal(got.empty, 'EmptyNothing yet.');
    await page.done();
  });

  test('server text is shown as text, never as markup', async () => {
    const page = await helpersPage();
    const got = await page.evaluate(async () => {
      const u = await import('/static/util.js');
      const evil = '<img src=x onerror="window.hit=1"><b>bold</b>';
      document.body.replaceChildren(
        u.tile(evil, evil, evil),
        u.table(evil, [[evil, 1]], { label: (r) => r[0], value: (r) => r[1], valueName: evil }),
        u.alertBanner([{ message: evil, since: 0 }]));
      await new Promise((r) => setTimeout(r, 50));
      return { imgs: document.querySelectorAll('img, b').length, hit: window.hit ?? 0, text: document.body.textContent.includes(evil) };
    });
    assert.deepEqual(got, { imgs: 0, hit: 0, text: true });
    await page.done();
  });

  test('the alert banner counts and links to the health view', async () => {
    const page = await helpersPage();
    const got = await page.evaluate(async () => {
      const u = await import('/static/util.js');
      const texts = [];
      for (const [hash, list] of [['#/', [{ message: 'Disk / is 95% full', since: 86400 }]], ['#/health', [{ message: 'a', since: 0 }, { message: 'b', since: 0 }]]]) {
        location.hash = hash;
        const banner = u.alertBanner(list);
        texts.push([banner.querySelector('strong').textContent, banner.querySelector('li').textContent, !!banner.querySelector('a[href="#/health"]')]);
      }
      return { texts, none: [u.alertBanner([]), u.alertBanner(undefined)] };
    });
    assert.deepEqual(got.texts, [
      ['1 open alert', 'Disk / is 95% full · since 1/2/1970, 12:00:00 AM', true],
      ['2 open alerts', 'a · since 1/1/1970, 12:00:00 AM', false],
    ]);
    assert.deepEqual(got.none, [null, null]);
    await page.done();
  });
});

describe('area chart', () => {
  // The top grid label is the chart's nice maximum.
  async function chart(page, values, width = 600) {
    return page.evaluate(async ({ values, width }) => {
      const { areaChart } = await import('/static/chart.js');
      const box = document.createElement('div');
      box.style.width = `${width}px`;
      document.body.replaceChildren(box);
      const points = values.map((v, i) => ({ t: new Date(i * 3600000), v }));
      const stop = areaChart(box, points, { tick: (t) => `h${t.getUTCHours()}`, tip: (p) => `v=${p.v}` });
      const svg = box.querySelector('svg');
      const result = {
        labels: [...svg.querySelectorAll('text.value')].map((t) => t.textContent),
        ticks: [...svg.querySelectorAll('text.tick')].map((t) => t.textContent),
        lines: svg.querySelectorAll('path.line').length,
        areas: svg.querySelectorAll('path.area').length,
        lone: [...svg.querySelectorAll('circle.lone')].map((c) => Number(c.getAttribute('cx'))),
        width: Number(svg.getAttribute('width')),
        grid: svg.querySelectorAll('line.grid').length,
        axis: svg.querySelectorAll('line.axis').length,
        tip: box.querySelector('.tip').getAttribute('role'),
      };
      stop();
      return result;
    }, { values, width });
  }

  test('the vertical maximum is a nice number', async () => {
    const page = await helpersPage();
    const cases = [[[null, null], '4'], [[0, 0], '4'], [[3.2], '4'], [[4.1], '5'], [[11], '20'], [[21], '25'], [[26], '50'], [[51], '100'], [[100], '100'], [[1000], '1000'], [[1001], '2000']];
    for (const [values, top] of cases) {
      const got = await chart(page, values);
      assert.equal(got.labels.at(-1), top, JSON.stringify(values));
      assert.equal(got.labels.length, 5);
      assert.equal(got.grid, 4);
      assert.equal(got.axis, 1);
    }
    assert.deepEqual((await chart(page, [5])).labels, ['0', '1.3', '2.5', '3.8', '5']);
    await page.done();
  });

  test('gaps split runs, lone points are dots, one point sits in the middle', async () => {
    const page = await helpersPage();
    const runs = await chart(page, [1, 2, null, 3, null, 4, 5, 6]);
    assert.equal(runs.lines, 2);
    assert.equal(runs.areas, 2);
    assert.equal(runs.lone.length, 1);
    const one = await chart(page, [7], 600);
    assert.deepEqual(one.lone, [40 + (600 - 52) / 2]);
    const narrow = await chart(page, [1, 2], 100);
    assert.equal(narrow.width, 280);
    assert.equal(runs.tip, 'status');
    await page.done();
  });

  test('axis labels thin out to one per 64 pixels', async () => {
    const page = await helpersPage();
    // 548 px of plot fit 8 labels: 24 points give every 3rd.
    const got = await chart(page, Array.from({ length: 24 }, (_, i) => i));
    assert.deepEqual(got.ticks, ['h0', 'h3', 'h6', 'h9', 'h12', 'h15', 'h18', 'h21']);
    await page.done();
  });

  test('redraws when its box changes size, until stopped', async () => {
    const page = await helpersPage();
    const widths = await page.evaluate(async () => {
      const { areaChart } = await import('/static/chart.js');
      const box = document.createElement('div');
      box.style.width = '600px';
      document.body.replaceChildren(box);
      const stop = areaChart(box, [{ t: new Date(0), v: 1 }, { t: new Date(1), v: 2 }], {});
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const svg = box.querySelector('svg');
      const seen = [svg.getAttribute('width')];
      box.style.width = '800px';
      await frame();
      seen.push(svg.getAttribute('width'));
      stop();
      box.style.width = '500px';
      await frame();
      seen.push(svg.getAttribute('width'));
      return seen;
    });
    assert.deepEqual(widths, ['600', '800', '800']);
    await page.done();
  });

  test('hovering shows crosshair, marker and tooltip; a gap says nothing measured', async () => {
    const page = await helpersPage();
    await page.evaluate(async () => {
      const { areaChart } = await import('/static/chart.js');
      const box = document.createElement('div');
      box.style.width = '600px';
      document.body.replaceChildren(box);
      areaChart(box, [{ t: new Date(0), v: 2 }, { t: new Date(3600000), v: null }, { t: new Date(7200000), v: 4 }],
        { tick: (t) => `h${t.getUTCHours()}`, tip: (p) => `value ${p.v}` });
    });
    const rect = await page.$('rect.hover');
    const box = await rect.boundingBox();
    await page.mouse.move(box.x + box.width - 2, box.y + 10);
    assert.equal(await page.textContent('.tip'), 'value 4');
    assert.equal(await page.getAttribute('circle.marker', 'visibility'), 'visible');
    await page.mouse.move(box.x + box.width / 2, box.y + 10);
    assert.equal(await page.textContent('.tip'), 'h1 · nothing measured');
    assert.equal(await page.getAttribute('circle.marker', 'visibility'), 'hidden');
    const tip = await page.$eval('.tip', (t) => [t.offsetTop, t.offsetLeft, t.offsetWidth]);
    assert.ok(tip[0] >= 0 && tip[1] >= 0 && tip[1] + tip[2] <= 600);
    await page.mouse.move(5, 5);
    assert.equal(await page.isHidden('.tip'), true);
    assert.equal(await page.getAttribute('line.cross', 'visibility'), 'hidden');
    await page.done();
  });
});

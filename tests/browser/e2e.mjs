// Against the real kovo-web (started by tst_browser_panel with a real
// database): sign in, the overview, the visitors and live feed of imported
// hits, a DNS zone and record, a zone deleted through the typed
// confirmation, server health, an account's limits, a new customer login and
// an existing one given access, then the new customer's hosting view, sign
// out.
// Exits with 0 when every step passed.
import assert from 'node:assert/strict';
import { endToEnd, openDialog, shots, signIn, texts, typeOver, until } from './harness.mjs';

const url = process.env.KOVO_URL;
const user = process.env.KOVO_USER;
const password = process.env.KOVO_PASSWORD;

await endToEnd(async (page) => {

  await page.goto(`${url}/`);
  await page.waitForURL(`${url}/login`);
  page.expectFailure('/api/me');
  await page.fill('#username', user);
  await page.fill('#password', 'not the password');
  await page.click('button[type=submit]');
  await page.waitForFunction(() => document.getElementById('error').textContent !== '');
  page.expectFailure('/api/login');
  assert.equal(await page.textContent('#error'), 'Wrong user name or password.');

  await signIn(page, user, password);
  await page.waitForFunction(() => document.getElementById('user').textContent !== '');
  assert.equal(await page.textContent('#user'), `${user} (maintainer)`);
  assert.equal(await page.textContent('#foot'), 'Kovodesk 0.1 · IP-to-country data by DB-IP (CC BY 4.0)');
  // The pages name their icon (so no /favicon.ico is asked), served as SVG.
  assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/static/icon.svg');
  const icon = await page.request.get(`${url}/static/icon.svg`);
  assert.equal(icon.status(), 200);
  assert.equal(icon.headers()['content-type'], 'image/svg+xml');
  assert.equal(await page.getAttribute('.nav a.active', 'data-view'), 'overview');
  await page.waitForSelector('.cards');
  assert.equal(await page.textContent('#title'), 'e2e-host');
  const overview = await page.textContent('.view-box');
  for (const part of ['Agentrunning', 'OSDebian GNU/Linux 12 (bookworm)', 'CPUs2', 'Up2h 0m', 'Waiting for the first sample from kovo-collect'])
    assert.ok(overview.includes(part), overview);
  await shots(page, 'e2e-overview');

  await page.evaluate(() => { location.hash = '#/visitors'; });
  await page.waitForSelector('.rank');
  assert.equal(await page.$eval('select[aria-label=Site]', (s) => s.selectedOptions[0].textContent), 'Shop');
  const tiles = await page.$$eval('.tiles .tile', (t) => t.map((x) => [x.querySelector('h2').textContent, x.querySelector('.big').textContent]));
  assert.deepEqual(tiles.slice(0, 3), [['People', '2'], ['Visits', '2'], ['Page views', '3']]);
  const report = await page.textContent('.view-box');
  for (const part of ['Not counted: 1 unverified browser (', '1 scanner probing for security holes.'])
    assert.ok(report.includes(part), report);
  const pages = await texts(page, '.grid .card:first-child td.name');
  assert.deepEqual(pages, ['/', '/about']);
  await page.click('.rank .pick >> nth=0');
  await page.waitForSelector('.detail');
  assert.ok((await page.textContent('.detail h2')).startsWith('Page: /'));
  // The live feed's snapshot holds the imported page views, newest first,
  // the unverified browser's too.
  await page.waitForFunction(() => document.querySelectorAll('.feed .path').length === 4);
  assert.deepEqual(await texts(page, '.feed .path'), ['/pricing', '/', '/about', '/']);
  // The head follows the live stream, which may be reconnecting when a busy
  // machine reads it: wait for the count rather than read one moment.
  const head = '3 browsing now · 0 crawlers (last 5 minutes)';
  await until(async () => (await page.textContent('.live-head')).includes(head))
    .catch(async (e) => { throw new Error(`${e.message}: ${await page.textContent('.live-head')}`); });
  await shots(page, 'e2e-visitors');

  // A zone with its default records, and one record more.
  await page.evaluate(() => { location.hash = '#/dns'; });
  await page.waitForSelector('input[aria-label=Domain]');
  assert.equal(await page.textContent('label.check'), ' Point the domain and www at 203.0.113.10');
  await page.fill('input[aria-label=Domain]', 'Shop.Example.');
  await page.click('button:text-is("Add")');
  await page.waitForFunction(() => location.hash === '#/dns?zone=shop.example');
  await page.waitForSelector('table.records');
  await page.fill('input[aria-label=Name]', 'mail');
  await page.fill('input[aria-label=Value]', '203.0.113.25');
  await page.click('text=Add record');
  await page.waitForFunction(() => [...document.querySelectorAll('table.records td.value')].some((td) => td.textContent === '203.0.113.25'));
  const names = await page.$$eval('table.records tbody tr', (rows) => rows.map((r) => `${r.cells[0].textContent} ${r.cells[1].textContent}`));
  for (const row of ['@ SOA', '@ A', 'mail A']) assert.ok(names.includes(row), names.join(', '));
  assert.equal(await page.textContent('.record-form label:has(input[aria-label=TTL])'), 'TTL');
  // Letters in the TTL send nothing (tst_browser_panel finds no such record).
  await page.fill('input[aria-label=Name]', 'ttl');
  await page.fill('input[aria-label=Value]', '203.0.113.26');
  await typeOver(page, 'input[aria-label=TTL]', 'abc');
  await page.click('text=Add record');
  await page.waitForFunction(() => document.querySelector('.record-form .error').textContent !== '');
  assert.equal(await page.textContent('.record-form .error'), 'TTL: 60 to 604800 seconds');
  await shots(page, 'e2e-dns');

  // Another zone, deleted through the dialog: a wrong name leaves OK
  // disabled, Escape keeps the zone, its name in any case deletes it.
  await page.evaluate(() => { location.hash = '#/dns'; });
  await page.fill('input[aria-label=Domain]', 'old.example');
  await page.click('button:text-is("Add")');
  await page.waitForFunction(() => location.hash === '#/dns?zone=old.example');
  await page.waitForSelector('table.records');
  const box = openDialog(page);
  const ok = box.locator('button[value=ok]');
  await page.click('text=Delete zone');
  await box.waitFor();
  assert.equal(await box.locator('.dialog-text').textContent(),
    'Delete the whole zone old.example? This server stops answering for it at once.\n\nType the domain to confirm:');
  await page.keyboard.type('shop.example');
  assert.equal(await ok.isEnabled(), false);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  await box.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => location.hash), '#/dns?zone=old.example');
  await page.click('text=Delete zone');
  await page.keyboard.type('Old.Example');
  await ok.click();
  await page.waitForFunction(() => location.hash === '#/dns');
  await page.waitForSelector('.zones');
  assert.deepEqual(await texts(page, '.zones a'), ['shop.example']);
  // No sample and no past alerts: nothing but the waiting notes.
  await page.evaluate(() => { location.hash = '#/health'; });
  await page.waitForSelector('.grid');
  const health = await page.textContent('.view-box');
  assert.ok(health.includes('Waiting for the first sample from kovo-collect.'), health);
  assert.ok(!health.includes('null'), health);
  // No [notify] section: the card says so and offers no test to send.
  const notify = '.card:has(h2:text-is("Alert notifications"))';
  assert.ok((await page.textContent(notify)).includes('Not set up.'));
  assert.equal(await page.locator(`${notify} button`).count(), 0);
  await shots(page, 'e2e-health');

  // A fraction as a limit is refused by the view and by the server; the
  // saved limits stay (tst_browser_panel checks the rows).
  await page.evaluate(() => { location.hash = '#/hosting'; });
  const shop = 'li.account:has(a.domain:text-is("shop.example"))';
  await page.click(`${shop} >> text=Manage`);
  const disk = `${shop} .manage section:nth-child(4)`;
  assert.equal(await page.inputValue(`${disk} input`), '700');
  await page.fill(`${disk} input`, '150.5');
  await page.click(`${disk} >> text=Save limit`);
  await page.waitForSelector(`${disk} .status.error`);
  assert.equal(await page.textContent(`${disk} .status`),
    'Enter the limit as a whole number of MB, or leave the field empty for no limit. Nothing was saved.');
  // So are letters, which leave a number field empty: no limit is removed.
  for (const section of [`${shop} .manage section:nth-child(3)`, disk]) {
    await page.$eval(`${section} .status`, (s) => { s.textContent = ''; });
    await typeOver(page, `${section} input`, 'abc');
    await page.click(`${section} >> text=Save limit`);
    await until(async () => (await page.textContent(`${section} .status`)) !== '');
    assert.equal(await page.textContent(`${section} .status`),
      'Enter the limit as a whole number of MB, or leave the field empty for no limit. Nothing was saved.');
  }
  const post = (action, body) => page.evaluate(async ([a, b]) => {
    const res = await fetch(`/api/hosting/${a}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-KOVO': '1' }, body: JSON.stringify(b),
    });
    return [res.status, await res.json()];
  }, [action, body]);
  page.expectFailure('/api/hosting/limit');
  // A limit past the largest the server takes is answered with that largest.
  await page.$eval(`${disk} .status`, (s) => { s.textContent = ''; });
  await page.fill(`${disk} input`, '99999999999');
  await page.click(`${disk} >> text=Save limit`);
  await page.waitForSelector(`${disk} .status.error:not(:empty)`);
  assert.equal(await page.textContent(`${disk} .status`), 'the limit is in MB, from 1 up to 104857600');
  assert.deepEqual(await post('limit', { username: 'shopacct', diskLimitMb: 150.5 }),
    [400, { ok: false, error: 'the limit must be a whole number of MB' }]);
  assert.deepEqual(await post('limit', { username: 'shopacct', dbLimitMb: '300' }),
    [400, { ok: false, error: 'the limit must be a whole number of MB' }]);

  // A deletion names the two archive files as they are.
  assert.deepEqual(await post('delete', { username: 'goneacct', confirm: 'goneacct' }), [200, {
    ok: true,
    archive: '/var/backups/kovodesk/goneacct-20261215-044246-home.tar.gz',
    dump: '/var/backups/kovodesk/goneacct-20261215-044246-db.dump',
  }]);

  // A new customer login: labelled field, the password once with Copy.
  const logins = `${shop} .manage section:nth-child(5)`;
  assert.equal(await page.textContent(`${logins} label:has(input)`), 'Login name');
  await page.fill(`${logins} input`, 'newcust');
  await page.click(`${logins} >> text=Give access`);
  await page.waitForSelector(`${logins} .status code.secret`);
  const customerPassword = await page.textContent(`${logins} .status code.secret`);
  assert.equal(await page.textContent(`${logins} .status button`), 'Copy');
  // An existing login typed in other capitals is said and listed as stored.
  await page.fill(`${logins} input`, 'BC4Cust');
  await page.click(`${logins} >> text=Give access`);
  await until(async () => !(await page.textContent(`${logins} .status`)).startsWith('Login newcust'));
  assert.equal(await page.textContent(`${logins} .status`), 'bc4cust can now manage this account too.');
  assert.deepEqual(await texts(page, `${logins} li span`), ['newcust', 'bc4cust']);
  await shots(page, 'e2e-hosting');

  await page.click('#signout');
  await page.waitForURL(`${url}/login`);

  // That customer's hosting view asks nothing a customer may not read.
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  await signIn(page, 'newcust', customerPassword);
  await page.waitForSelector('li.account');
  assert.equal(await page.textContent('#user'), 'newcust');
  assert.deepEqual(await texts(page, 'li.account a.domain'), ['shop.example']);
  assert.ok(asked.includes('/api/hosting'), asked.join(' '));
  assert.ok(!asked.includes('/api/hosting/quota'), asked.join(' '));
  await shots(page, 'e2e-hosting-customer');

  await page.click('#signout');
  await page.waitForURL(`${url}/login`);
}, { dialogs: null });

// The security and backups views against scripted answers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as data from './data.mjs';
import { shots, texts, typeOver, until, usePanel } from './harness.mjs';

let fx;
const open = usePanel({
  ready: (env) => ({ fx } = env),
  answers: () => ({
    'GET /api/security': structuredClone(data.security),
    'GET /api/updates': data.updates,
    'GET /api/backups': data.backups,
    'GET /api/hosting': { canManage: true, accounts: [] },
    'POST /api/security/firewall/delete': { ok: true },
  }),
});
const sent = (action) => fx.sent('POST', `/api/security/${action}`);

describe('security', () => {
  test('the three cards and the address', async () => {
    const page = await open('#/security');
    await page.waitForSelector('table.rules');
    assert.deepEqual(await texts(page, '.grid .card h2'), ['Firewallon', 'Sign-in protection (fail2ban)on', 'Updates1 security']);
    const body = await page.textContent('.view-box');
    for (const part of ['Incoming connections are blocked unless a rule below allows them. Outgoing ones are not limited.',
      '1 address is failing right now · 14 blocked since fail2ban started', '0 addresses are failing right now · 0 blocked since fail2ban started',
      'Nobody is blocked.', '3 package updates waiting, 1 of them security fixes.', 'Last checked ',
      'A restart is needed to finish installing linux-image-amd64 (usually a new kernel).', 'You are connecting from 198.51.100.7.',
      'openssl 3.0.15-1~deb12u1 → 3.0.16-1~deb12u1security'])
      assert.ok(body.includes(part), part);
    assert.deepEqual(await texts(page, '.jail h3'), ['SSH', 'This panel', 'recidive']);
    assert.deepEqual(await texts(page, '.jail li'), ['203.0.113.9Unblock', '198.51.100.7that is youUnblock']);
    assert.equal(await page.textContent('table.rules tbody tr:first-child td:last-child'), 'SSH · kept');
    assert.equal(await page.getAttribute('table.rules tbody tr:first-child td:last-child span', 'title'), 'Deleting this could lock you out of SSH');
    assert.equal(await page.$$eval('table.rules tbody tr:first-child button', (b) => b.length), 0);
    assert.equal(await page.isChecked('label.check input'), true);
    assert.equal(await page.$eval('details:has(> summary:text("Last update run"))', (d) => d.open), false);
    await shots(page, 'security');
    await page.done();
  });

  test('deleting a rule warns by port, and a cancel sends nothing', async () => {
    // Rules to one address of the server warn by their port too.
    const addressed = structuredClone(data.security);
    addressed.firewall.rules.push({ number: 7, to: '2001:db8:ffff:1234:5678:9abc:def0:4321 443/tcp', action: 'ALLOW IN', from: 'Anywhere (v6)', ssh: false },
      { number: 8, to: '203.0.113.2 53/udp', action: 'ALLOW IN', from: 'Anywhere', ssh: false },
      { number: 9, to: '203.0.113.2 8443/tcp on lo', action: 'ALLOW IN', from: 'Anywhere', ssh: false });
    fx.answer('GET /api/security', addressed);
    const page = await open('#/security', { dialogs: [false, true, true, true, true, true, true, true, true] });
    await page.waitForSelector('table.rules');
    for (const n of [2, 2, 3, 4, 5, 6, 7, 8, 9]) {
      await page.waitForSelector(`table.rules tbody tr:nth-child(${n}) button:text("Delete")`);
      await page.click(`table.rules tbody tr:nth-child(${n}) button`);
      await page.waitForTimeout(150);
    }
    const web = 'The websites, and this panel, stop being reachable on that port.';
    assert.deepEqual(page.dialogs.map((d) => d[1]), [
      `Stop allowing 80/tcp from Anywhere?\n\n${web}`, `Stop allowing 80/tcp from Anywhere?\n\n${web}`, `Stop allowing 443/tcp from Anywhere?\n\n${web}`,
      'Stop allowing 53 from Anywhere?\n\nThis server stops answering DNS for its zones.', 'Stop allowing 5432/tcp from 203.0.113.0/24?',
      'Stop allowing 530/udp from Anywhere?', `Stop allowing 2001:db8:ffff:1234:5678:9abc:def0:4321 443/tcp from Anywhere (v6)?\n\n${web}`,
      'Stop allowing 203.0.113.2 53/udp from Anywhere?\n\nThis server stops answering DNS for its zones.', 'Stop allowing 203.0.113.2 8443/tcp on lo from Anywhere?']);
    // The last confirmed deletion may still be on its way to the fixture.
    await until(() => sent('firewall/delete').length === 8);
    assert.deepEqual(sent('firewall/delete').map((r) => r.body.number), [2, 3, 4, 5, 6, 7, 8, 9]);
    await page.done();
  });

  test('actions read "Working…", refresh on success and alert on failure', async () => {
    let release;
    fx.answer('POST /api/security/fail2ban/unban', () => new Promise((resolve) => {
      release = () => resolve({ status: 502, json: { ok: false, error: 'bad jail or address' } });
    }));
    const page = await open('#/security');
    await page.click('.jail li:nth-child(2) button');
    await page.waitForSelector('.jail li:nth-child(2) button:disabled:text("Working…")');
    await until(() => release);
    release();
    await until(() => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs[0], ['alert', 'bad jail or address']);
    assert.deepEqual(sent('fail2ban/unban')[0].body, { jail: 'sshd', ip: '198.51.100.7' });
    await page.waitForSelector('.jail li:nth-child(2) button:not(:disabled):text("Unblock")');
    page.expectFailure('/api/security/fail2ban/unban');
    await page.done();
  });

  test('the allow form and turning the firewall off', async () => {
    const allows = [{ status: 502, json: { ok: false, error: 'port: 1 to 65535' } }, { ok: true }];
    fx.answer('POST /api/security/firewall/allow', () => allows.shift());
    fx.answer('POST /api/security/firewall/disable', { ok: true });
    const page = await open('#/security', { dialogs: [false, true] });
    await page.fill('input[aria-label=Port]', '8443');
    await page.selectOption('select[aria-label=Protocol]', 'both');
    await page.fill('input[aria-label="From address or range"]', '  203.0.113.0/24 ');
    await page.click('button:text-is("Allow")');
    await page.waitForFunction(() => document.querySelector('form.allow + .error').textContent === 'port: 1 to 65535');
    const gets = fx.sent('GET', '/api/security').length;
    await page.click('button:text-is("Allow")');
    await until(() => fx.sent('GET', '/api/security').length === gets + 1);
    assert.deepEqual(sent('firewall/allow').map((r) => r.body), [
      { port: 8443, proto: 'both', from: '203.0.113.0/24' }, { port: 8443, proto: 'both', from: '203.0.113.0/24' }]);
    // The view drawn again after the rule was allowed (its form empty), so
    // the card opened below is the one that stays.
    await page.waitForFunction(() => document.querySelector('input[aria-label=Port]')?.value === '');
    await page.waitForSelector('table.rules');
    await page.click('summary:text("Turn the firewall off")');
    await page.click('text=Turn it off');
    await page.waitForTimeout(100);
    assert.equal(sent('firewall/disable').length, 0);
    await page.click('text=Turn it off');
    await until(() => sent('firewall/disable').length === 1);
    assert.deepEqual(page.dialogs.map((d) => d[1]), ['Turn the firewall off?', 'Turn the firewall off?']);
    page.expectFailure('/api/security/firewall/allow');
    await page.done();
  });

  test('what is typed into the allow form, and the panels opened or closed, outlive every refresh', async () => {
    fx.answer('GET /api/updates', { ...data.updates, running: true, log: 'Unpacking...' });
    fx.answer('POST /api/security/firewall/allow', { ok: true });
    const page = await open('#/security', { clock: true });
    const from = 'input[aria-label="From address or range"]';
    const state = () => page.$eval(from, (i) => [i.value, document.activeElement === i, i.selectionStart, i.selectionEnd]);
    await page.waitForSelector('table.rules');
    await page.fill('input[aria-label=Port]', '8443');
    await page.selectOption('select[aria-label=Protocol]', 'udp');
    await page.click('summary:text("Waiting packages")');
    await page.click('summary:text("Progress")');
    await page.click(from);
    await page.keyboard.type('203.0.');
    await page.$eval(from, (i) => i.setSelectionRange(1, 3));
    // The running update is followed every 3 s.
    await page.clock.runFor(3000);
    await page.handled('/api/updates', 2);
    assert.deepEqual(await state(), ['203.0.', true, 1, 3]);
    await page.keyboard.press('End');
    await page.keyboard.type('113.0/24');
    // A rule deleted draws the view again at once.
    await page.click('table.rules tbody tr:nth-child(2) button');
    await page.handled('/api/security', 2);
    assert.deepEqual(await page.$$eval('details', (d) => d.map((x) => [x.querySelector('summary').textContent, x.open])),
      [['Turn the firewall off', false], ['Progress', false], ['Waiting packages', true]]);
    assert.deepEqual([await page.inputValue('input[aria-label=Port]'), await page.inputValue('select[aria-label=Protocol]'), await page.inputValue(from)],
      ['8443', 'udp', '203.0.113.0/24']);
    // What was allowed leaves the form empty.
    await page.click('button:text-is("Allow")');
    await page.handled('/api/security', 3);
    assert.deepEqual(sent('firewall/allow').map((r) => r.body), [{ port: 8443, proto: 'udp', from: '203.0.113.0/24' }]);
    // The view is drawn again after the answer is read.
    const form = () => Promise.all([page.inputValue('input[aria-label=Port]'), page.inputValue('select[aria-label=Protocol]'), page.inputValue(from)]);
    await until(async () => JSON.stringify(await form()) === JSON.stringify(['', 'tcp', '']));
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.done();
  });

  test("a refusal's message goes once a field is changed; the browser's own note then stands alone", async () => {
    const kFrom = 'from: an address like 203.0.113.7 or a range like 203.0.113.0/24';
    fx.answer('POST /api/security/firewall/allow', { status: 400, json: { ok: false, error: kFrom } });
    const page = await open('#/security');
    page.expectFailure('/api/security/firewall/allow');
    const error = () => page.textContent('form.allow + .error');
    for (const [field, how, value] of [['input[aria-label=Port]', 'type', '8080'], ['select[aria-label=Protocol]', 'select', 'udp'],
      ['input[aria-label="From address or range"]', 'type', '203.0.113.5']]) {
      await typeOver(page, 'input[aria-label=Port]', '8443');
      await page.fill('input[aria-label="From address or range"]', 'somewhere');
      await page.click('button:text-is("Allow")');
      await page.waitForFunction((t) => document.querySelector('form.allow + .error').textContent === t, kFrom);
      if (how === 'select') await page.selectOption(field, value);
      else await typeOver(page, field, value);
      assert.equal(await error(), '', field);
    }
    // The person's case: a port the browser refuses by itself.
    await page.fill('input[aria-label="From address or range"]', 'somewhere');
    await page.click('button:text-is("Allow")');
    await page.waitForFunction((t) => document.querySelector('form.allow + .error').textContent === t, kFrom);
    const posts = sent('firewall/allow').length;
    await typeOver(page, 'input[aria-label=Port]', '70000');
    await page.click('button:text-is("Allow")');
    await page.waitForFunction(() => document.querySelector('input[aria-label=Port]').validationMessage !== '');
    assert.equal(sent('firewall/allow').length, posts);
    assert.equal(await error(), '');
    await page.done();
  });

  test('a port typed as no number is refused before anything is sent', async () => {
    fx.answer('POST /api/security/firewall/allow', { ok: true });
    const page = await open('#/security');
    // "abc" leaves the field empty, "1e" text no number reads as: the
    // browser's own check of the required number stops the form.
    for (const typed of ['abc', '1e', '-']) {
      await typeOver(page, 'input[aria-label=Port]', typed);
      await page.click('button:text-is("Allow")');
      await page.waitForTimeout(200);
      assert.deepEqual([await page.$eval('input[aria-label=Port]', (i) => i.validationMessage !== ''), sent('firewall/allow').length],
        [true, 0], typed);
    }
    await page.done();
  });

  test('firewall and fail2ban off; no updates card when its request fails; agent failure alone', async () => {
    fx.answer('GET /api/security', { ...data.security, firewall: { ok: true, installed: true, sshPort: 22, active: false, rules: [] }, fail2ban: { ok: true, installed: false, running: false, jails: [] } });
    fx.answer('GET /api/updates', { status: 502, json: { ok: false, error: 'agent did not answer' } });
    fx.answer('POST /api/security/firewall/enable', { ok: true });
    let page = await open('#/security');
    await page.waitForSelector('.grid');
    const body = await page.textContent('.view-box');
    assert.ok(body.includes('It always allows SSH (port 22, the one sshd really uses), the websites (80, 443) and DNS (53) when PowerDNS runs, so you and your customers keep access.'));
    assert.ok(body.includes('Blocks an address for an hour after 5 failed sign-ins within 10 minutes, for SSH and for this panel.'));
    assert.deepEqual(await texts(page, '.grid .card h2'), ['Firewalloff', 'Sign-in protection (fail2ban)off']);
    await page.click('text=Turn the firewall on');
    await until(() => sent('firewall/enable').length === 1);
    page.expectFailure('/api/updates');
    await page.done();
    fx.answer('GET /api/security', { status: 502, json: { ok: false, error: 'agent not reachable' } });
    page = await open('#/security');
    await page.waitForSelector('.view-box p.error');
    assert.equal(await page.textContent('.view-box'), 'Agent: agent not reachable');
    page.expectFailure('/api/security');
    page.expectFailure('/api/updates');
    await page.done();
  });

  test('a customer-less view: no buttons without canManage', async () => {
    fx.answer('GET /api/security', { ...data.security, canManage: false });
    const page = await open('#/security');
    await page.waitForSelector('table.rules');
    assert.equal(await page.$$eval('.grid button, form.allow', (b) => b.length), 0);
    assert.equal(await page.isDisabled('label.check input'), true);
    await page.done();
  });

  test('restart needs the host name typed; the panel compares it', async () => {
    const replies = [{ status: 502, json: { ok: false, error: "type the server's name to confirm" } }, { ok: true }];
    fx.answer('POST /api/security/system/reboot', () => replies.shift());
    const page = await open('#/security', { dialogs: [false, 'web2', 'web1', ' web1 '] });
    await page.click('text=Restart server');
    await page.waitForTimeout(100);
    assert.equal(sent('system/reboot').length, 0);
    assert.equal(page.dialogs[0][1], "Restart the server? Every site, database and this panel are down for a minute or two.\n\nType the server's name (web1) to confirm:");
    // Another name leaves OK disabled, so nothing is sent.
    await page.click('text=Restart server');
    await until(() => page.unmatched.length === 1);
    await page.dialogsClosed();
    assert.deepEqual(page.unmatched, ['web2']);
    assert.equal(sent('system/reboot').length, 0);
    await page.click('text=Restart server');
    await page.waitForSelector('.actions .status.error');
    assert.equal(await page.textContent('.actions .status'), "type the server's name to confirm");
    await page.click('text=Restart server');
    await page.waitForFunction(() => document.querySelector('.actions .status').textContent === 'Restarting in 5 seconds. Reload this page in a couple of minutes.');
    assert.deepEqual(sent('system/reboot').map((r) => r.body), [{ confirm: 'web1' }, { confirm: ' web1 ' }]);
    page.expectFailure('/api/security/system/reboot');
    await page.done();
  });

  test('update buttons and the automatic switch, which goes back on failure', async () => {
    const autos = [{ status: 502, json: { ok: false, error: 'cannot write /etc/apt/apt.conf.d/20auto-upgrades' } }, { ok: true }];
    fx.answer('POST /api/security/updates/automatic', () => autos.shift());
    fx.answer('POST /api/security/updates/install', { ok: true });
    fx.answer('POST /api/security/updates/refresh', { ok: true });
    const page = await open('#/security');
    await page.click('text=Install security updates');
    await until(() => sent('updates/install').length === 1);
    await page.waitForSelector('text=Install all updates');
    await page.click('text=Install all updates');
    await until(() => sent('updates/install').length === 2);
    await page.waitForSelector('text=Check now');
    await page.click('text=Check now');
    await until(() => sent('updates/refresh').length === 1);
    assert.deepEqual(sent('updates/install').map((r) => r.body), [{ mode: 'security' }, { mode: 'all' }]);
    await page.waitForSelector('label.check input');
    await page.click('label.check input');
    await page.waitForFunction(() => document.querySelector('label.check + .error').textContent !== '');
    assert.equal(await page.isChecked('label.check input'), true);
    await page.click('label.check input');
    await page.handled('/api/security/updates/automatic', 2);
    assert.equal(await page.isChecked('label.check input'), false);
    assert.deepEqual(sent('updates/automatic').map((r) => r.body), [{ on: false }, { on: false }]);
    page.expectFailure('/api/security/updates/automatic');
    await page.done();
  });

  test('a running update is followed every 3 s until it ends or the view is left', async () => {
    fx.answer('GET /api/updates', { ...data.updates, running: true, log: Array.from({ length: 80 }, (_, i) => `line ${i}`).join('\n') });
    const page = await open('#/security', { clock: true });
    await page.waitForSelector('.upgrade-log');
    assert.equal(await page.$eval('details:has(> summary:text("Progress"))', (d) => d.open), true);
    assert.deepEqual(await texts(page, '.grid .card:nth-child(3) h2'), ['Updatesinstalling…']);
    assert.equal(await page.$$eval('text=Check now', (b) => b.length), 0);
    await page.waitForFunction(() => {
      const log = document.querySelector('.upgrade-log');
      return log.scrollTop > 0 && log.scrollTop + log.clientHeight >= log.scrollHeight - 1;
    });
    for (const n of [2, 3]) {
      await page.clock.runFor(3000);
      await page.handled('/api/updates', n);
    }
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.clock.runFor(10000);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('GET', '/api/updates').length, 3);
    await page.done();
  });
});

describe('backups', () => {
  test('top card, the list and its entries', async () => {
    const page = await open('#/backups');
    await page.waitForSelector('details.backup');
    const top = await page.textContent('.view-box > .card:first-child');
    for (const part of ['Nightly backups', 'Kept in/var/backups/kovodesk', 'NextSun 2025-12-07 03:00:00 UTC', 'Kept for7 days',
      'Back up now', 'A backup on the same disk does not survive that disk failing: point [backup] destination at a second disk or a mounted external drive.'])
      assert.ok(top.includes(part), part);
    // The bar fills with the used share, and the words lead with it too:
    // used is the size less the free blocks, free what users can fill.
    assert.equal(await page.textContent('.view-box > .card:first-child dd:has(.meter)'), '55 GB used of 100 GB · 40 GB free');
    assert.equal(await page.textContent('.view-box > .card:first-child dt:has(+ dd .meter)'), 'Disk there');
    assert.equal(await page.$eval('.view-box > .card:first-child .fill', (f) => f.style.width), '58%');
    assert.equal(await page.textContent('.view-box > .card:nth-child(2) > h2'), '3 backups');
    assert.deepEqual(await texts(page, 'details.backup > summary'), [
      'Dec 6, 2025, 3:00 AM · 512 MB · 2 accounts · took 42 s1 problem', 'Dec 5, 2025, 3:00 AM · 500 MB · 1 account · took 40 s', 'handmade · 1.0 KB · 0 accounts']);
    assert.deepEqual(await page.$$eval('details.backup', (d) => d.map((x) => x.open)), [true, false, false]);
    assert.deepEqual(await texts(page, 'details.backup:first-of-type ul.error li'), ['shop: pg_dump failed: connection refused']);
    assert.deepEqual(await page.$$eval('details.backup:first-of-type tbody tr', (rows) => rows.map((r) => [...r.cells].slice(0, 3).map((c) => c.textContent))),
      [['blog.example.org blog', '120 MB', '3.0 MB'], ['shop shop', '300 MB', '0 B']]);
    await shots(page, 'backups');
    await page.done();
  });

  test('no backups, the agent failing, and no restore buttons without canManage', async () => {
    fx.answer('GET /api/backups', { ...data.backups, backups: [], next: '', totalBytes: 0 });
    let page = await open('#/backups');
    await page.waitForSelector('.view-box > p.muted');
    assert.equal(await page.textContent('.view-box > p.muted'), 'No backups yet.');
    assert.ok((await page.textContent('.view-box')).includes('Nextnot scheduled'));
    assert.equal(await page.textContent('dd:has(.meter)'), '40 GB free');
    assert.equal(await page.$eval('.fill', (f) => f.style.width), '0%');
    await page.done();
    fx.answer('GET /api/backups', { status: 502, json: { ok: false, error: 'agent not reachable' } });
    page = await open('#/backups');
    await page.waitForSelector('.view-box p.error');
    assert.equal(await page.textContent('.view-box'), 'Agent: agent not reachable');
    page.expectFailure('/api/backups');
    await page.done();
    fx.answer('GET /api/backups', data.backups);
    fx.answer('GET /api/hosting', { canManage: false, accounts: [] });
    page = await open('#/backups');
    await page.waitForSelector('details.backup');
    assert.equal(await page.$$eval('.view-box button', (b) => b.length), 0);
    await page.done();
  });

  test('entries opened or closed stay so while a running backup is followed', async () => {
    fx.answer('GET /api/backups', { ...data.backups, running: true, log: 'backup: blog' });
    const page = await open('#/backups', { clock: true });
    await page.waitForSelector('details.backup');
    const opened = () => page.$$eval('details', (d) => d.map((x) => x.open));
    assert.deepEqual(await opened(), [true, true, false, false]);
    await page.click('summary:text("Progress")');
    await page.click('details.backup:first-of-type > summary');
    await page.click('details.backup:nth-of-type(2) > summary');
    assert.deepEqual(await opened(), [false, false, true, false]);
    for (const n of [2, 3]) {
      await page.clock.runFor(3000);
      await page.handled('/api/backups', n);
      assert.deepEqual(await opened(), [false, false, true, false]);
    }
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.done();
  });

  test('restoring files asks; restoring a database needs the account name', async () => {
    fx.answer('POST /api/security/backup/restore', (r) => (r.body.what === 'files'
      ? { ok: true, restoredTo: '/home/blog/restored-2025-12-06_030000' }
      : { ok: true, warnings: 'pg_restore: warning: errors ignored on restore: 1' }));
    const page = await open('#/backups', { dialogs: [false, true, true, 'blogx', ' blog ', true] });
    await page.waitForSelector('details.backup');
    const first = 'details.backup:first-of-type tbody tr:first-child';
    await page.click(`${first} >> text=Restore files`);
    await page.waitForTimeout(100);
    assert.equal(sent('backup/restore').length, 0);
    await page.click(`${first} >> text=Restore files`);
    await until(() => page.dialogs.length === 3);
    await page.click(`${first} >> text=Restore database`);
    await until(() => page.unmatched.length === 1);
    await page.dialogsClosed();
    assert.deepEqual(page.unmatched, ['blogx']);
    assert.equal(sent('backup/restore').length, 1);
    await page.click(`${first} >> text=Restore database`);
    await until(() => page.dialogs.length === 6);
    const put = "Put blog's files from Dec 6, 2025, 3:00 AM into the folder restored-2025-12-06_030000 in their home?\n\nNothing there now is changed; they copy back what they need. It counts toward their disk limit.";
    const replace = "Replace blog's database with the one from Dec 6, 2025, 3:00 AM?\n\nEverything written since then is lost and open connections are ended. Type the account name (blog) to confirm:";
    assert.deepEqual(page.dialogs, [['confirm', put], ['confirm', put], ['alert', 'Done: /home/blog/restored-2025-12-06_030000'],
      ['prompt', replace], ['prompt', replace], ['alert', 'Restored, with warnings:\npg_restore: warning: errors ignored on restore: 1']]);
    assert.deepEqual(sent('backup/restore').map((r) => r.body), [
      { backup: '2025-12-06_030000', username: 'blog', what: 'files' }, { backup: '2025-12-06_030000', username: 'blog', what: 'database' }]);
    await page.done();
  });

  test('"Back up now" starts, refreshes after 1.5 s and follows the run every 3 s, the focus with it', async () => {
    fx.answer('POST /api/security/backup/start', { ok: true });
    const page = await open('#/backups', { clock: true });
    await page.waitForSelector('details.backup');
    fx.answer('GET /api/backups', { ...data.backups, running: true, log: 'backup: blog' });
    await page.click('text=Back up now');
    await page.handled('/api/security/backup/start', 1);
    assert.equal(await page.isDisabled('text=Back up now'), true);
    await page.clock.runFor(1400);
    assert.equal(fx.sent('GET', '/api/backups').length, 1);
    await page.clock.runFor(200);
    await until(() => fx.sent('GET', '/api/backups').length === 2);
    await page.waitForSelector('text=backing up…');
    assert.equal(await page.$eval('details:has(> summary:text("Progress"))', (d) => d.open), true);
    assert.equal(await page.$$eval('text=Back up now', (b) => b.length), 0);
    // The focus goes from the button that went to the run it started.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Progress');
    await page.waitForTimeout(100);
    await page.clock.runFor(3000);
    await until(() => fx.sent('GET', '/api/backups').length === 3);
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.clock.runFor(10000);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('GET', '/api/backups').length, 3);
    await page.done();
  });
});

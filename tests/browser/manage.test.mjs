// The hosting and account views against scripted answers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as data from './data.mjs';
import { kWidths, openDialog, shots, texts, typeOver, until, usePanel } from './harness.mjs';

let fx;
const open = usePanel({
  ready: (env) => ({ fx } = env),
  answers: () => ({ 'GET /api/hosting': measured(), 'GET /api/hosting/quota': data.quota.off }),
  page: { permissions: ['clipboard-read', 'clipboard-write'] },
});
const row = (n) => `li.account:nth-child(${n})`;

// The list with every account measured: the view reads it again while one
// has no size yet, which only the tests about that want.
function measured() {
  const list = structuredClone(data.hosting);
  Object.assign(list.accounts[1], { diskUsed: 5 * 1024 * 1024, diskChecked: data.now - 300 });
  return list;
}

describe('hosting list', () => {
  test('rows, badges, meters and links for a maintainer', async () => {
    fx.answer('GET /api/hosting', structuredClone(data.hosting));
    const page = await open('#/hosting');
    await page.waitForSelector('li.account');
    assert.equal(await page.textContent('.toolbar'), 'New account4 accounts');
    assert.equal(await page.textContent('p.quota'), 'Disk limits only raise alerts so far. Turn on hard quotas ');
    const facts = await texts(page, 'li.account > div.muted');
    assert.match(facts[0], /^blog · PHP 8\.2 · files 700 MB of 1000 MB, measured [^·]+ · database 12 MB of 500 MB · since \d+\/\d+\/\d{4}$/);
    assert.match(facts[1], /^oldshop · no PHP · files: measuring… \(limit 2\.0 GB\) · since /);
    assert.match(facts[2], /^shop · PHP 8\.2 · files 1.2 GB of 1000 MB, measured [^·]+ · database 900 MB of 800 MB · since /);
    assert.deepEqual(await texts(page, `${row(2)} .badge`), ['suspended']);
    assert.deepEqual(await texts(page, `${row(3)} .badge`), ['over disk limit', 'database read-only']);
    assert.equal(await page.getAttribute(`${row(3)} .badge >> nth=1`, 'title'), 'Over its database limit: writes fail until it shrinks or the limit is raised');
    assert.deepEqual(await page.$$eval('li.account', (rows) => rows.map((r) => {
      const fill = r.querySelector('.meter .fill');
      return fill ? fill.style.width : null;
    })), ['70%', null, '100%', '0%']);
    assert.deepEqual(await texts(page, `${row(1)} .actions > *`), ['Visitors', 'Files', 'DNS', 'Manage', 'Suspend', 'Delete']);
    assert.deepEqual(await texts(page, `${row(2)} .actions > *`), ['Files', 'DNS', 'Manage', 'Resume', 'Delete']);
    assert.deepEqual(await page.$$eval(`${row(1)} .actions a`, (a) => a.map((x) => x.getAttribute('href'))),
      ['#/visitors?site=1', '#/files?user=blog&path=public_html', '#/dns?zone=blog.example.org']);
    assert.deepEqual(await page.$eval(`${row(1)} a.domain`, (a) => [a.href, a.target, a.rel]), ['http://blog.example.org/', '_blank', 'noopener noreferrer']);
    await shots(page, 'hosting');
    await page.done();
  });

  test('a customer sees no management and only three sections', async () => {
    const customer = { canManage: false, accounts: data.hosting.accounts.slice(0, 1).map(({ logins, ...a }) => a) };
    fx.answer('GET /api/hosting', customer);
    // Maintainers only: the real panel answers a customer 403.
    fx.answer('GET /api/hosting/quota', { status: 403, json: { ok: false, error: 'not allowed' } });
    fx.answer('POST /api/hosting/keys', { ok: true, keys: 'ssh-ed25519 AAAAC3Nza anna@laptop\n' });
    const page = await open('#/hosting', { role: 'customer' });
    await page.waitForSelector('li.account');
    assert.equal(await page.textContent('.toolbar'), '1 account');
    assert.equal(await page.$$eval('p.quota', (p) => p.length), 0);
    assert.deepEqual(await texts(page, `${row(1)} .actions > *`), ['Visitors', 'Files', 'DNS', 'Manage']);
    await page.click('text=Manage');
    await page.waitForFunction(() => document.querySelector('.manage textarea').value.startsWith('ssh-ed25519'));
    assert.deepEqual(await texts(page, '.manage h3'), ['SSH keys', 'Database', 'Limits']);
    assert.ok((await page.textContent('.manage')).includes('Files: 1000 MB · database: 500 MB. Ask your host to change them.'));
    await shots(page, 'hosting-customer');
    await page.click('text=Manage');
    assert.equal(await page.$$eval('.manage', (m) => m.length), 0);
    await page.done();
    fx.answer('GET /api/hosting', { canManage: false, accounts: [] });
    const empty = await open('#/hosting', { role: 'customer' });
    await empty.waitForSelector('#view p.muted');
    assert.equal(await empty.textContent('.view-box > p.muted:last-child'), 'No sites are linked to your login yet.');
    await empty.done();
    assert.equal(fx.sent('GET', '/api/hosting').length, 2);
    assert.deepEqual(fx.sent('GET', '/api/hosting/quota'), []);
  });

  test('the quota line in its states, and turning hard quotas on', async () => {
    for (const [q, text] of [
      [data.quota.on, 'Disk limits are enforced: the server refuses writes past an account\'s limit (hard quotas on /home).'],
      [data.quota.unsupported, 'Disk limits raise alerts only. hard quotas are automated for ext4 only so far.'],
    ]) {
      fx.answer('GET /api/hosting/quota', q);
      const page = await open('#/hosting');
      await page.waitForSelector('p.quota');
      assert.equal(await page.textContent('p.quota'), text);
      await page.done();
    }
    fx.answer('GET /api/hosting/quota', { ok: false, error: 'agent not reachable' });
    let page = await open('#/hosting');
    await page.waitForSelector('li.account');
    assert.equal(await page.$$eval('p.quota', (p) => p.length), 0);
    await page.done();

    fx.answer('GET /api/hosting/quota', data.quota.off);
    let replies = [{ status: 502, json: { ok: false, error: 'installing quota failed: no network' } },
      { ok: true, mount: '/', fstabBackup: '/etc/fstab.kovo', applied: 2, problems: ['shop: no such user', 'fresh: busy'] }];
    fx.answer('POST /api/hosting/quota-enable', () => replies.shift());
    page = await open('#/hosting', { clock: true, dialogs: [false, true, true] });
    await page.click('text=Turn on hard quotas');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/hosting/quota-enable').length, 0);
    assert.ok(page.dialogs[0][1].startsWith('Turn on hard disk quotas?\n\nThis installs the quota tools and kernel module, adds quota options to /etc/fstab for / (a backup is kept)'));
    await page.click('text=Turn on hard quotas');
    await page.waitForSelector('p.quota .status.error');
    assert.equal(await page.textContent('p.quota .status'), 'installing quota failed: no network');
    assert.deepEqual(fx.sent('POST', '/api/hosting/quota-enable')[0].body, {});
    await page.click('text=Turn on hard quotas');
    await page.waitForFunction(() => document.querySelector('p.quota .status').textContent.startsWith('Done.'));
    assert.equal(await page.textContent('p.quota .status'), 'Done. 2 saved limits are now enforced. Problems: shop: no such user; fresh: busy');
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.clock.runFor(2600);
    await until(() => fx.sent('GET', '/api/hosting').length === lists + 1);
    page.expectFailure('/api/hosting/quota-enable');
    await page.done();
  });
});

describe('account creation', () => {
  test('the suggested account name', async () => {
    const page = await open('#/hosting');
    await page.click('text=New account');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'domain');
    for (const [domain, name] of [['my-shop.example.com', 'myshop'], ['123ab.example', ''], ['  WWW.Abcdefghijklmnopqrst.com', 'abcdefghijklmnop'],
      ['www.', ''], ['9to5.example', 'to5'], ['12.example', ''], ['a1b.example', 'a1b'], ['café-bar.fr', 'cafbar']]) {
      await page.fill('input[name=domain]', domain);
      assert.equal(await page.inputValue('input[name=username]'), name, domain);
    }
    await page.fill('input[name=username]', 'mine');
    await page.fill('input[name=domain]', 'other.example');
    assert.equal(await page.inputValue('input[name=username]'), 'mine');
    await page.click('text=New account'); // one form at a time
    assert.equal(await page.$$eval('form.create', (f) => f.length), 1);
    await page.click('form.create >> text=Cancel');
    assert.equal(await page.$$eval('form.create', (f) => f.length), 0);
    await page.done();
  });

  test('a refusal shows under the form; success shows the credentials once', async () => {
    const replies = [{ status: 502, json: { ok: false, error: "a user or group named 'shop' already exists on this server" } },
      { ok: true, username: 'newshop', domain: 'newshop.example', dbPassword: 'Zx9_-pqRsTuvWxyZ01234567', dns: 'created' }];
    fx.answer('POST /api/hosting/create', () => replies.shift());
    const page = await open('#/hosting');
    await page.click('text=New account');
    await page.fill('input[name=domain]', 'www.NewShop.example ');
    await page.fill('textarea[name=sshKey]', 'ssh-ed25519 AAAA me');
    await page.click('text=Create account');
    await page.waitForFunction(() => document.querySelector('form.create .error').textContent !== '');
    assert.equal(await page.textContent('form.create .error'), "a user or group named 'shop' already exists on this server");
    assert.deepEqual(fx.sent('POST', '/api/hosting/create')[0].body, { domain: 'www.NewShop.example ', username: 'newshop', sshKey: 'ssh-ed25519 AAAA me' });
    assert.equal(fx.sent('POST', '/api/hosting/create')[0].headers['x-kovo'], '1');
    assert.equal(await page.textContent('form.create button[type=submit]'), 'Create account');
    await page.click('text=Create account');
    await page.waitForSelector('.credentials');
    const card = await page.textContent('.credentials');
    for (const part of ['newshop.example is ready', 'Save the database password now. It is shown only this once.', 'A DNS zone was created too: see its records',
      'Site files/home/newshop/public_html', 'Databasenewshop', 'Database usernewshop', 'PasswordZx9_-pqRsTuvWxyZ01234567',
      'Hostlocalhost (or the socket /var/run/postgresql; over SSH, psql needs no password)'])
      assert.ok(card.includes(part), part);
    assert.equal(await page.getAttribute('.credentials a', 'href'), '#/dns?zone=newshop.example');
    await page.click('.credentials >> text=Copy');
    await page.waitForFunction(() => document.querySelector('.credentials button.secondary').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Zx9_-pqRsTuvWxyZ01234567');
    await shots(page, 'hosting-created');
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.click('.credentials >> text=Done');
    await until(() => fx.sent('GET', '/api/hosting').length === lists + 1);
    await page.waitForFunction(() => !document.querySelector('.credentials'));
    page.expectFailure('/api/hosting/create');
    await page.done();
  });

  test('the list under a new account\'s card is the list as it is after the creation', async () => {
    // [accounts before, toolbar and names of the list after]
    const fresh = { ...data.hosting.accounts[3], username: 'newshop', domain: 'newshop.example', diskUsed: null, dbSize: null, diskLimitMb: null };
    const cases = [
      [[], 'New account1 account', ['newshop.example']],
      [data.hosting.accounts.slice(0, 2), 'New account3 accounts', ['blog.example.org', 'old-shop.example.com', 'newshop.example']],
    ];
    for (const [before, toolbar, names] of cases) {
      let made = false;
      fx.answer('GET /api/hosting', () => ({ canManage: true, accounts: made ? [...before, fresh] : before }));
      fx.answer('POST /api/hosting/resume', { ok: true });
      fx.answer('POST /api/hosting/create', () => {
        made = true;
        return { ok: true, username: 'newshop', domain: 'newshop.example', dbPassword: 'Zx9_-pqRsTuvWxyZ01234567', dns: 'created' };
      });
      const page = await open('#/hosting');
      await page.waitForSelector('.toolbar .muted');
      await page.click('text=New account');
      await page.fill('input[name=domain]', 'newshop.example');
      await page.click('text=Create account');
      await page.waitForSelector('.credentials');
      await page.waitForFunction((n) => document.querySelectorAll('li.account').length === n, names.length);
      assert.equal(await page.textContent('.toolbar'), toolbar);
      assert.deepEqual(await texts(page, 'li.account a.domain'), names);
      assert.deepEqual(await texts(page, '#view p.muted:not(.quota)'), []);
      assert.ok((await page.textContent('.credentials h2')).includes('newshop.example is ready'));
      // The card stands above the list until Done.
      assert.equal(await page.$eval('.credentials', (c) => !!(c.compareDocumentPosition(document.querySelector('ul.accounts')) & Node.DOCUMENT_POSITION_FOLLOWING)), true);
      if (before.length === 0) await shots(page, 'hosting-created-first');
      // Done, or the next account's form, takes the card away for good.
      const lists = fx.sent('GET', '/api/hosting').length;
      await page.click(before.length === 0 ? '.credentials >> text=Done' : 'text=New account');
      await page.waitForFunction(() => !document.querySelector('.credentials'));
      // A later refresh (here after a resume) does not bring it back.
      if (before.length) {
        await page.click('form.create >> text=Cancel');
        await page.click(`${row(2)} >> text=Resume`);
      }
      // The new account, not measured yet, is read again meanwhile too.
      await until(() => fx.sent('GET', '/api/hosting').length >= lists + 1);
      await page.waitForSelector('.toolbar .muted');
      assert.deepEqual([await page.$$eval('.credentials', (c) => c.length), await texts(page, 'li.account a.domain')], [0, names]);
      await page.done();
    }
  });

  test('the New account form outlives every refresh of the list: each key typed arrives, focus and selection stay', async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    fx.answer('POST /api/hosting/limit', { ok: true, hard: true });
    let release;
    fx.answer('POST /api/hosting/resume', () => new Promise((resolve) => { release = () => resolve({ ok: true }); }));
    const page = await open('#/hosting', { clock: true });
    const domain = 'input[name=domain]';
    // The field as the page holds it: value, whether it has the focus, caret.
    const state = () => page.$eval(domain, (i) => [i.value, document.activeElement === i, i.selectionStart, i.selectionEnd, i.selectionDirection]);
    const text = 'www.new-shop.example.com';
    assert.equal(text.length, 24);
    // A database limit saved: the list is drawn again 2 s later.
    const db = `${row(1)} .manage section:nth-child(3)`;
    await page.click(`${row(1)} >> text=Manage`);
    await page.fill(`${db} input`, '700');
    await page.click(`${db} >> text=Save limit`);
    await page.handled('/api/hosting/limit', 1);
    await page.click('text=New account');
    await page.keyboard.type(text.slice(0, 8));
    await page.$eval(domain, (i) => i.setSelectionRange(4, 8, 'backward'));
    await page.clock.runFor(2000);
    await page.handled('/api/hosting', 2);
    assert.deepEqual(await state(), ['www.new-', true, 4, 8, 'backward']);
    await page.keyboard.press('End');
    await page.keyboard.type(text.slice(8, 12));
    // A disk limit saved draws the list at once; the person goes back to
    // the form and types on.
    const disk = `${row(1)} .manage section:nth-child(4)`;
    await page.fill(`${disk} input`, '900');
    await page.click(`${disk} >> text=Save limit`);
    await page.handled('/api/hosting', 3);
    await page.click(domain);
    await page.keyboard.press('End');
    await page.keyboard.type(text.slice(12, 16));
    // A resumption on another row finishes while the person types.
    await page.click(`${row(2)} >> text=Resume`);
    await until(() => release);
    await page.click(domain);
    await page.keyboard.press('End');
    await page.keyboard.type(text.slice(16, 20));
    release();
    await page.handled('/api/hosting', 4);
    await page.keyboard.type(text.slice(20));
    assert.deepEqual((await state()).slice(0, 4), [text, true, 24, 24]);
    assert.equal(await page.inputValue('input[name=username]'), 'newshop');
    assert.equal(await page.$$eval('form.create', (f) => f.length), 1);
    // Cancel still closes it, and the next refresh does not bring it back.
    await page.click('form.create >> text=Cancel');
    await page.click(`${disk} >> text=Save limit`);
    await page.handled('/api/hosting', 5);
    assert.equal(await page.$$eval('form.create', (f) => f.length), 0);
    await page.done();
  });

  test("a refusal's message goes once a field of the form is changed", async () => {
    const kTaken = 'an account already uses that name or domain';
    fx.answer('POST /api/hosting/create', { status: 409, json: { ok: false, error: kTaken } });
    const page = await open('#/hosting');
    page.expectFailure('/api/hosting/create');
    await page.click('text=New account');
    for (const [field, text] of [['input[name=domain]', 'other.example'], ['input[name=username]', 'other'], ['textarea[name=sshKey]', 'ssh-ed25519 AAAA']]) {
      await page.fill('input[name=domain]', 'blog.example.org');
      const sent = fx.sent('POST', '/api/hosting/create').length;
      await page.click('text=Create account');
      await page.waitForFunction((t) => document.querySelector('form.create .error').textContent === t, kTaken);
      assert.equal(fx.sent('POST', '/api/hosting/create').length, sent + 1);
      await typeOver(page, field, text);
      assert.equal(await page.textContent('form.create .error'), '', field);
    }
    await page.done();
  });

  test('a zone that could not be made is named as an error', async () => {
    fx.answer('POST /api/hosting/create', { ok: true, username: 'x1y', domain: 'x1y.example', dbPassword: 'p', dns: 'the zone exists already' });
    const page = await open('#/hosting');
    await page.click('text=New account');
    await page.fill('input[name=domain]', 'x1y.example');
    await page.click('text=Create account');
    await page.waitForSelector('.credentials .error');
    assert.equal(await page.textContent('.credentials .error'), 'DNS zone not created: the zone exists already');
    await page.done();
  });
});

describe('account actions', () => {
  test('suspend asks, resume does not, failures are alerts, the list refreshes', async () => {
    fx.answer('POST /api/hosting/suspend', { status: 502, json: { ok: false, error: 'cannot write the Apache site' } });
    fx.answer('POST /api/hosting/resume', { ok: true });
    const page = await open('#/hosting', { dialogs: [false, true, true] });
    await page.waitForSelector('li.account');
    await page.click(`${row(1)} >> text=Suspend`);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/hosting/suspend').length, 0);
    let lists = fx.sent('GET', '/api/hosting').length;
    await page.click(`${row(1)} >> text=Suspend`);
    await until(() => fx.sent('GET', '/api/hosting').length === lists + 1);
    assert.deepEqual(page.dialogs, [
      ['confirm', 'Suspend blog.example.org? The site shows "temporarily unavailable" and logins stop.'],
      ['confirm', 'Suspend blog.example.org? The site shows "temporarily unavailable" and logins stop.'],
      ['alert', 'cannot write the Apache site']]);
    assert.deepEqual(fx.sent('POST', '/api/hosting/suspend')[0].body, { username: 'blog' });
    lists = fx.sent('GET', '/api/hosting').length;
    await page.click(`${row(2)} >> text=Resume`);
    await until(() => fx.sent('GET', '/api/hosting').length === lists + 1);
    assert.equal(page.dialogs.length, 3);
    assert.deepEqual(fx.sent('POST', '/api/hosting/resume')[0].body, { username: 'oldshop' });
    page.expectFailure('/api/hosting/suspend');
    await page.done();
  });

  test('the button reads its progress while the action runs', async () => {
    let release;
    fx.answer('POST /api/hosting/suspend', () => new Promise((resolve) => { release = () => resolve({ ok: true }); }));
    const page = await open('#/hosting');
    await page.click(`${row(1)} >> text=Suspend`);
    // Marked off, not disabled: it keeps the focus it has.
    await page.waitForSelector(`${row(1)} button[aria-disabled=true]:has-text("Suspending…")`);
    assert.deepEqual(await page.$$eval(`${row(1)} .actions button`, (b) => b.map((x) => [x.textContent, x.disabled])),
      [['Manage', true], ['Suspending…', false], ['Delete', true]]);
    await until(() => release);
    release();
    await page.waitForSelector(`${row(1)} button:not(:disabled):has-text("Suspend")`);
    await page.done();
  });

  test('delete needs the account name typed', async () => {
    fx.answer('POST /api/hosting/delete', { ok: true, archive: '/var/backups/kovodesk/blog-20251206-044246-home.tar.gz',
      dump: '/var/backups/kovodesk/blog-20251206-044246-db.dump' });
    const page = await open('#/hosting', { dialogs: [false, 'blog2', ' blog ', true] });
    await page.waitForSelector('li.account');
    await page.click(`${row(1)} >> text=Delete`);
    await page.waitForTimeout(100);
    await page.click(`${row(1)} >> text=Delete`);
    // A name that does not match leaves OK disabled: only Cancel is left.
    await until(() => page.unmatched.length === 1);
    await page.dialogsClosed();
    assert.deepEqual(page.unmatched, ['blog2']);
    assert.equal(fx.sent('POST', '/api/hosting/delete').length, 0);
    assert.deepEqual(page.dialogs[0], ['prompt', 'Delete blog.example.org? Its files and database are archived first, then removed from the server.\n\nType the account name (blog) to confirm:']);
    assert.deepEqual(page.dialogs[1], page.dialogs[0]);
    await page.click(`${row(1)} >> text=Delete`);
    await until(() => page.dialogs.length === 4);
    assert.deepEqual(fx.sent('POST', '/api/hosting/delete')[0].body, { username: 'blog', confirm: 'blog' });
    assert.deepEqual(page.dialogs[3], ['alert', 'Deleted. Its files are kept in /var/backups/kovodesk/blog-20251206-044246-home.tar.gz'
      + ' and its database dump in /var/backups/kovodesk/blog-20251206-044246-db.dump.']);
    await page.done();
  });

  test('a deletion that found no home or no database, or kept some aside, names only what it kept', async () => {
    const dump = '/var/backups/kovodesk/blog-20251206-044246-db.dump';
    for (const [reply, text] of [
      [{ ok: true, archive: '', dump }, `Deleted. Its database dump is kept in ${dump}.`],
      [{ ok: true, archive: '', dump: '' }, 'Deleted.'],
      [{ ok: true, archive: '', dump, keptHome: '/home/.kovo-kept/blog__kept_20251206_044246' },
        `Deleted. Its database dump is kept in ${dump}. What could not be archived is kept aside: its files, as they`
        + ' were, in /home/.kovo-kept/blog__kept_20251206_044246.'],
      [{ ok: true, archive: '/a.tar.gz', dump: '', keptDatabase: 'blog__kept_20251206_044246' },
        'Deleted. Its files are kept in /a.tar.gz. What could not be archived is kept aside: its database, closed, as'
        + ' blog__kept_20251206_044246.'],
      // An archive ended at its time limit holds only part of the files.
      [{ ok: true, archive: '/a.tar.gz', dump, archiveCutShort: true },
        'Deleted, but not all of its files were saved: the archive /a.tar.gz was ended at its time limit and holds only'
        + ` part of them. Its database dump is kept in ${dump}.`],
    ]) {
      fx.answer('POST /api/hosting/delete', reply);
      const page = await open('#/hosting', { dialogs: ['blog', true] });
      await page.waitForSelector('li.account');
      await page.click(`${row(1)} >> text=Delete`);
      await until(() => page.dialogs.length === 2);
      assert.deepEqual(page.dialogs[1], ['alert', text]);
      await page.done();
    }
  });

  test('an account whose deletion did not finish: its badge, and Delete is the only change left', async () => {
    const list = structuredClone(data.hosting);
    list.accounts[0].status = 'deleting';
    fx.answer('GET /api/hosting', list);
    fx.answer('POST /api/hosting/delete', { ok: true, gone: true, archive: '/var/backups/kovodesk/blog-20251206-044246-home.tar.gz' });
    const page = await open('#/hosting', { dialogs: ['blog', true] });
    await page.waitForSelector('li.account');
    assert.deepEqual(await texts(page, `${row(1)} .badge`), ['being deleted']);
    assert.equal(await page.getAttribute(`${row(1)} .badge`, 'title'), 'Its deletion did not finish: delete it again to remove what is left');
    // Its site, files, zone and database are gone or going: only Delete works.
    assert.deepEqual(await texts(page, `${row(1)} .actions > *`), ['Delete']);
    assert.equal(await page.textContent(`${row(1)} p.gone`),
      'Its deletion did not finish, so its site, files, DNS and database cannot be used: delete it again to remove what is left.');
    assert.match(await page.textContent(`${row(1)} > div.muted`), /^blog · PHP 8\.2 · files 700 MB of 1000 MB, measured [^·]+ · since /);
    await shots(page, 'hosting-deleting');
    await page.click(`${row(1)} button:text-is("Delete")`);
    await until(() => page.dialogs.length === 2);
    assert.deepEqual(fx.sent('POST', '/api/hosting/delete')[0].body, { username: 'blog', confirm: 'blog' });
    await page.done();
  });

  test('a half-deleted account: a panel open before is closed, and a customer is told why nothing is offered', async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    fx.answer('POST /api/hosting/limit', { ok: true });
    const page = await open('#/hosting', { clock: true });
    await page.click(`${row(1)} >> text=Manage`);
    await page.handled('/api/hosting/keys', 1);
    const list = structuredClone(data.hosting);
    list.accounts[0].status = 'deleting';
    fx.answer('GET /api/hosting', list);
    await page.click(`${row(1)} .manage section:nth-child(3) >> text=Save limit`);
    await page.handled('/api/hosting/limit', 1);
    await page.clock.runFor(2000);
    await page.waitForSelector(`${row(1)} p.gone`);
    assert.equal(await page.$$eval('.manage', (m) => m.length), 0);
    await page.done();

    const customer = { canManage: false, accounts: [{ ...list.accounts[0], logins: undefined }] };
    fx.answer('GET /api/hosting', customer);
    fx.answer('GET /api/hosting/quota', { status: 403, json: { ok: false, error: 'not allowed' } });
    const mine = await open('#/hosting', { role: 'customer' });
    await mine.waitForSelector('li.account');
    assert.deepEqual(await texts(mine, `${row(1)} .actions > *`), []);
    assert.equal(await mine.textContent(`${row(1)} p.gone`),
      'Its deletion did not finish, so its site, files, DNS and database cannot be used. Ask your host to finish it.');
    await mine.done();
  });
});

describe("the panel's own dialog", () => {
  const deleteButton = `${row(1)} button:text-is("Delete")`;
  const focused = (page) => page.evaluate(() => {
    const a = document.activeElement;
    return a.localName === 'button' ? a.textContent : a.localName;
  });
  const openCount = (page) => page.$$eval('dialog', (d) => d.filter((x) => x.open).length);

  test('a typed confirmation: focus stays inside, Escape and Cancel close it, OK only on a match', async () => {
    fx.answer('POST /api/hosting/delete', { ok: true, archive: '/var/backups/kovodesk/blog-20251206-044246-home.tar.gz',
      dump: '/var/backups/kovodesk/blog-20251206-044246-db.dump' });
    const page = await open('#/hosting', { dialogs: null });
    await page.waitForSelector('li.account');
    const behind = await page.locator('.nav a[data-view=dns]').boundingBox();
    await page.click(deleteButton);
    const box = openDialog(page);
    const ok = box.locator('button[value=ok]');
    await box.waitFor();
    assert.equal(await box.getAttribute('data-kind'), 'prompt');
    assert.equal(await box.locator('.dialog-text').textContent(),
      'Delete blog.example.org? Its files and database are archived first, then removed from the server.\n\nType the account name (blog) to confirm:');
    // The blank line of the text shows as one.
    assert.ok((await box.locator('.dialog-text').innerText()).includes('server.\n\nType'));
    assert.equal(await focused(page), 'input');
    // The page behind does not take clicks while it is open.
    await page.mouse.click(behind.x + behind.width / 2, behind.y + behind.height / 2);
    assert.equal(await page.evaluate(() => location.hash), '#/hosting');
    assert.equal(await openCount(page), 1);

    // OK is enabled only while the text (trimmed, same case) is the account name.
    for (const [typed, enabled] of [['', false], ['blo', false], ['blog2', false], ['Blog', false], [' blog ', true], ['blog', true], ['blogx', false]]) {
      await box.locator('input').fill(typed);
      assert.equal(await ok.isEnabled(), enabled, typed);
    }
    await page.keyboard.press('Enter');
    assert.equal(await openCount(page), 1);

    // Tab and Shift+Tab go round the enabled controls only.
    const round = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Tab');
      round.push(await focused(page));
    }
    assert.deepEqual(round, ['Cancel', 'input', 'Cancel']);
    await box.locator('input').fill('blog');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'OK');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'input');
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'input');

    // Escape closes it, focus goes back to the button, nothing is sent.
    await page.keyboard.press('Escape');
    await box.waitFor({ state: 'detached' });
    // Closed at once, taken out of the page by its close event just after.
    await page.waitForFunction(() => !document.querySelector('dialog'));
    assert.equal(await focused(page), 'Delete');

    await page.click(deleteButton);
    await box.locator('input').fill('blog');
    await box.locator('button[value=cancel]').click();
    await box.waitFor({ state: 'detached' });
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/hosting/delete').length, 0);

    // The name and Enter confirm; the reply comes in a message with OK alone.
    await page.click(deleteButton);
    await box.locator('input').fill(' blog ');
    await page.keyboard.press('Enter');
    await until(() => fx.sent('POST', '/api/hosting/delete').length === 1);
    assert.deepEqual(fx.sent('POST', '/api/hosting/delete')[0].body, { username: 'blog', confirm: 'blog' });
    await page.waitForSelector('dialog[data-kind=alert][open]');
    assert.equal(await box.locator('.dialog-text').textContent(), 'Deleted. Its files are kept in /var/backups/kovodesk/blog-20251206-044246-home.tar.gz'
      + ' and its database dump in /var/backups/kovodesk/blog-20251206-044246-db.dump.');
    assert.deepEqual(await box.locator('button').allTextContents(), ['OK']);
    assert.equal(await box.getAttribute('role'), 'alertdialog');
    assert.equal(await focused(page), 'OK');
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.waitForTimeout(100);
    assert.equal(fx.sent('GET', '/api/hosting').length, lists);
    await page.keyboard.press('Escape');
    await until(() => fx.sent('GET', '/api/hosting').length === lists + 1);
    await page.done();
  });

  test('one dialog at a time, in the order asked; what each gives back', async () => {
    const page = await open('#/hosting', { dialogs: null });
    await page.waitForSelector('li.account');
    await page.evaluate(async () => {
      const d = await import('/static/dialog.js');
      window.answers = [];
      const keep = (i) => (v) => { window.answers[i] = v === undefined ? 'undefined' : v; };
      d.ask('First?').then(keep(0));
      d.tell('Second.').then(keep(1));
      d.askText('Third:').then(keep(2));
      d.askText('Fourth:').then(keep(3));
      d.ask('Fifth?').then(keep(4));
    });
    const box = openDialog(page);
    const step = async (text, act) => {
      await page.waitForFunction((t) => document.querySelector('dialog[open] .dialog-text')?.textContent === t, text);
      assert.equal(await openCount(page), 1);
      const label = await box.getAttribute('aria-labelledby');
      await act();
      await page.locator(`dialog[aria-labelledby="${label}"]`).waitFor({ state: 'detached' });
    };
    await step('First?', () => box.locator('button[value=ok]').click());
    await step('Second.', () => page.keyboard.press('Enter'));
    await step('Third:', async () => {
      await page.keyboard.type(' new.php ');
      await box.locator('button[value=ok]').click();
    });
    await step('Fourth:', async () => {
      await page.keyboard.type('typed, then Escape');
      await page.keyboard.press('Escape');
    });
    await step('Fifth?', () => box.locator('button[value=cancel]').click());
    await page.waitForFunction(() => window.answers.length === 5);
    assert.deepEqual(await page.evaluate(() => window.answers), [true, 'undefined', ' new.php ', null, false]);
    await page.done();
  });

  test('both themes and the phone width', async () => {
    const page = await open('#/hosting', { dialogs: null });
    await page.click(deleteButton);
    const box = openDialog(page);
    await box.locator('input').fill('blog');
    const look = () => box.evaluate((d) => {
      const s = getComputedStyle(d);
      const r = d.getBoundingClientRect();
      return { background: s.backgroundColor, color: s.color, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    });
    const light = await look();
    assert.equal(light.background, 'rgb(255, 255, 255)');
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await look();
    assert.equal(dark.background, 'rgb(25, 32, 28)');
    assert.equal(dark.color, 'rgb(230, 236, 232)');
    await page.setViewportSize(kWidths.phone);
    const phone = await look();
    assert.ok(phone.left >= 8 && phone.right <= kWidths.phone.width - 8, JSON.stringify(phone));
    assert.ok(phone.top >= 0 && phone.bottom <= kWidths.phone.height, JSON.stringify(phone));
    const buttons = await box.locator('button').evaluateAll((b) => b.map((x) => x.getBoundingClientRect().right));
    assert.ok(buttons.every((right) => right <= phone.right), String(buttons));
    await shots(page, 'dialog-typed', null, { fullPage: false });

    await box.locator('button[value=cancel]').click();
    await page.click('text=Turn on hard quotas');
    await box.waitFor();
    await shots(page, 'dialog-confirm', null, { fullPage: false });
    await page.done();
  });
});

describe('manage panel', () => {
  test('SSH keys and the database password', async () => {
    const keys = [{ ok: true, count: 2 }, { ok: true, count: 1 }, { ok: true, count: 0 }, { status: 502, json: { ok: false, error: 'line 2 is not an SSH public key (ssh-ed25519 AAAA… comment)' } }];
    fx.answer('POST /api/hosting/keys', { ok: true, keys: 'ssh-ed25519 AAAA one\nssh-ed25519 BBBB two\n' });
    fx.answer('POST /api/hosting/setkeys', () => keys.shift());
    fx.answer('POST /api/hosting/dbpassword', { ok: true, dbPassword: 'NewPass_1234567890abcdef' });
    const page = await open('#/hosting', { dialogs: [false, true] });
    await page.click(`${row(1)} >> text=Manage`);
    await page.waitForFunction(() => document.querySelector('.manage textarea').value !== '');
    assert.deepEqual(fx.sent('POST', '/api/hosting/keys')[0].body, { username: 'blog' });
    assert.deepEqual(await texts(page, '.manage h3'), ['SSH keys', 'Database', 'Database limit', 'Disk limit', 'Customer logins']);
    const statuses = ['Saved: 2 keys can log in as blog.', 'Saved: 1 key can log in as blog.', 'Saved: no keys, so nobody can log in by SSH.',
      'line 2 is not an SSH public key (ssh-ed25519 AAAA… comment)'];
    for (const status of statuses) {
      await page.click('text=Save keys');
      await page.waitForFunction((t) => document.querySelector('.manage section .status').textContent === t, status);
    }
    assert.deepEqual(fx.sent('POST', '/api/hosting/setkeys')[0].body, { username: 'blog', keys: 'ssh-ed25519 AAAA one\nssh-ed25519 BBBB two\n' });
    await page.click('text=Reset database password');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/hosting/dbpassword').length, 0);
    await page.click('text=Reset database password');
    await page.waitForFunction(() => document.querySelector('.manage').textContent.includes('New password, shown only now: NewPass_1234567890abcdef Copy'));
    await page.click('.manage >> text=Copy');
    await page.waitForSelector('.manage button:text-is("Copied")');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'NewPass_1234567890abcdef');
    assert.equal(page.dialogs[0][1], "Give the blog database a new password? Anything using the old one (e.g. a site's config file) stops connecting until it is updated. Logins without a password over SSH keep working.");
    await shots(page, 'hosting-manage');
    page.expectFailure('/api/hosting/setkeys');
    await page.done();
  });

  test('a key list that cannot be read says why', async () => {
    fx.answer('POST /api/hosting/keys', { status: 502, json: { ok: false, error: "no Kovodesk account named 'blog'" } });
    const page = await open('#/hosting');
    await page.click(`${row(1)} >> text=Manage`);
    await page.waitForSelector('.manage .status.error');
    assert.equal(await page.textContent('.manage .status.error'), "no Kovodesk account named 'blog'");
    page.expectFailure('/api/hosting/keys');
    await page.done();
  });

  test('limits: messages by reply, 0 for an empty field, whole numbers only, a refresh after a database limit', async () => {
    const kNotWhole = 'Enter the limit as a whole number of MB, or leave the field empty for no limit. Nothing was saved.';
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    const limits = [{ ok: true }, { ok: true }, { ok: true, hard: true }, { ok: true, hard: false, warning: 'saved, but the kernel quota was not set: quota: no such user' },
      { ok: true, hard: false }, { ok: true, hard: false }, { status: 400, json: { ok: false, error: 'limit out of range' } }];
    fx.answer('POST /api/hosting/limit', () => limits.shift());
    // With hard quotas on, a kernel quota not set is worth a warning.
    fx.answer('GET /api/hosting/quota', data.quota.on);
    const page = await open('#/hosting', { clock: true });
    await page.click(`${row(1)} >> text=Manage`);
    const db = '.manage section:nth-child(3)';
    const disk = '.manage section:nth-child(4)';
    assert.equal(await page.inputValue(`${db} input`), '500');
    assert.equal(await page.inputValue(`${disk} input`), '1000');
    await page.fill(`${db} input`, '700');
    await page.click(`${db} >> text=Save limit`);
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent === 'Saved and being checked now.', db);
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.clock.runFor(1900);
    assert.equal(fx.sent('GET', '/api/hosting').length, lists);
    await page.clock.runFor(200);
    await until(() => fx.sent('GET', '/api/hosting').length === lists + 1);
    await page.fill(`${db} input`, '');
    await page.click(`${db} >> text=Save limit`);
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent === 'Saved: no limit.', db);
    const cases = [
      ['2000', 'Saved and enforced: writes past the limit are refused (a warning comes at 90 %).', false],
      ['2000', 'saved, but the kernel quota was not set: quota: no such user', true],
      ['2000', 'Saved and being checked now; going over raises an alert.', false],
      ['', 'Saved: no limit.', false],
      ['-5', 'limit out of range', true],
      // Not sent: the server would refuse it and the old limit stays.
      ['150.5', kNotWhole, true],
      ['1e-3', kNotWhole, true],
    ];
    for (const [value, status, bad] of cases) {
      await page.fill(`${disk} input`, value);
      await page.click(`${disk} >> text=Save limit`);
      await page.waitForFunction(([s, t]) => document.querySelector(`${s} .status`).textContent === t, [disk, status]);
      assert.equal(await page.$eval(`${disk} .status`, (s) => s.classList.contains('error')), bad);
    }
    const bodies = fx.sent('POST', '/api/hosting/limit').map((r) => r.body);
    assert.deepEqual(bodies, [{ username: 'blog', dbLimitMb: 700 }, { username: 'blog', dbLimitMb: 0 }, { username: 'blog', diskLimitMb: 2000 },
      { username: 'blog', diskLimitMb: 2000 }, { username: 'blog', diskLimitMb: 2000 }, { username: 'blog', diskLimitMb: 0 }, { username: 'blog', diskLimitMb: -5 }]);
    assert.equal(await page.inputValue(`${disk} input`), '1e-3');
    await page.fill(`${db} input`, '0.5');
    await page.click(`${db} >> text=Save limit`);
    await page.waitForFunction(([s, t]) => document.querySelector(`${s} .status.error`)?.textContent === t, [db, kNotWhole]);
    assert.equal(fx.sent('POST', '/api/hosting/limit').length, 7);
    page.expectFailure('/api/hosting/limit');
    await page.done();
  });

  test("the list drawn again after a database limit keeps each open panel as it is; the rows show the new list", async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: 'ssh-ed25519 AAAA one\n' });
    fx.answer('POST /api/hosting/limit', { ok: true });
    const page = await open('#/hosting', { clock: true });
    const db = `${row(1)} .manage section:nth-child(3)`;
    const typed = [['textarea[aria-label="SSH keys"]', 'ssh-ed25519 AAAA one\nssh-ed25519 CCCC not saved yet'],
      ['section:nth-child(4) input', '1500'], ['input[aria-label="Login name"]', 'carla']];
    for (const n of [1, 3]) await page.click(`${row(n)} >> text=Manage`);
    await page.waitForFunction((r) => document.querySelector(`${r} .manage textarea`).value !== '', row(1));
    for (const [field, text] of typed) await page.fill(`${row(1)} .manage ${field}`, text);
    await page.fill(`${db} input`, '700');
    // The check finds the database over its new limit.
    const checked = structuredClone(data.hosting);
    Object.assign(checked.accounts[0], { dbLimitMb: 700, dbReadOnly: true });
    fx.answer('GET /api/hosting', checked);
    await page.click(`${db} >> text=Save limit`);
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent === 'Saved and being checked now.', db);
    await page.handled('/api/hosting/limit', 1);
    await page.clock.runFor(2000);
    await page.handled('/api/hosting', 2);
    await page.waitForSelector(`${row(1)} .badge:text-is("database read-only")`);
    assert.equal(await page.$$eval('.manage', (m) => m.length), 2);
    for (const [field, text] of typed) assert.equal(await page.inputValue(`${row(1)} .manage ${field}`), text, field);
    assert.equal(await page.inputValue(`${db} input`), '700');
    assert.equal(await page.textContent(`${db} .status`), 'Saved and being checked now.');
    // Panels stay where their accounts are, and Manage still closes them.
    assert.equal(await page.$$eval(`${row(3)} .manage`, (m) => m.length), 1);
    await page.click(`${row(3)} >> text=Manage`);
    assert.equal(await page.$$eval('.manage', (m) => m.length), 1);
    assert.equal(fx.sent('POST', '/api/hosting/keys').length, 2);
    await shots(page, 'hosting-manage-checked');
    await page.done();
  });

  test('typing goes on in its field while the list is drawn again: focus, caret and selection stay', async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: 'ssh-ed25519 AAAA one' });
    fx.answer('POST /api/hosting/limit', { ok: true });
    const page = await open('#/hosting', { clock: true });
    const keys = `${row(1)} .manage textarea`;
    const db = `${row(1)} .manage section:nth-child(3)`;
    await page.click(`${row(1)} >> text=Manage`);
    await page.waitForFunction((k) => document.querySelector(k).value !== '', keys);
    await page.fill(`${db} input`, '700');
    await page.click(`${db} >> text=Save limit`);
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent === 'Saved and being checked now.', db);
    await page.handled('/api/hosting/limit', 1);

    // A second key, typed one key at a time; halfway the list is drawn
    // again, while "AAAA" of the first key is selected from its end.
    const key = 'ssh-ed25519 CCCCDDDD two';
    await page.click(keys);
    await page.keyboard.press('Control+End');
    await page.keyboard.type(`\n${key.slice(0, 12)}`);
    await page.$eval(keys, (k) => k.setSelectionRange(12, 16, 'backward'));
    const checked = structuredClone(data.hosting);
    checked.accounts[0].dbLimitMb = 700;
    fx.answer('GET /api/hosting', checked);
    await page.clock.runFor(2000);
    await page.waitForFunction((r) => document.querySelector(`${r} > div.muted`).textContent.includes('database 12 MB of 700 MB'), row(1));
    assert.deepEqual(await page.$eval(keys, (k) => [document.activeElement === k, k.selectionStart, k.selectionEnd, k.selectionDirection]),
      [true, 12, 16, 'backward']);
    await page.keyboard.type('BBBB');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(key.slice(12));
    assert.equal(await page.inputValue(keys), `ssh-ed25519 BBBB one\n${key}`);
    await page.done();
  });

  test('a saved disk limit shows in the row with its meter at once', async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    fx.answer('POST /api/hosting/limit', { ok: true, hard: true });
    const unlimited = structuredClone(data.hosting);
    Object.assign(unlimited.accounts[3], { diskUsed: 25 * 1024, diskLimitMb: null });
    fx.answer('GET /api/hosting', unlimited);
    const page = await open('#/hosting', { clock: true });
    const disk = `${row(4)} .manage section:nth-child(4)`;
    await page.waitForSelector(`${row(4)} > div.muted`);
    assert.match(await page.textContent(`${row(4)} > div.muted`), /^fresh · PHP 8\.2 · files 25 KB, measured [^·]+ · database 8\.0 KB · since /);
    assert.equal(await page.$$eval(`${row(4)} > .meter`, (m) => m.length), 0);
    await page.click(`${row(4)} >> text=Manage`);
    const limited = structuredClone(unlimited);
    limited.accounts[3].diskLimitMb = 700;
    fx.answer('GET /api/hosting', limited);
    await page.fill(`${disk} input`, '700');
    await page.click(`${disk} >> text=Save limit`);
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent.startsWith('Saved and enforced'), disk);
    // No clock has to move: the row is drawn again right away.
    await page.waitForFunction((r) => document.querySelector(`${r} > div.muted`).textContent.includes('files 25 KB of 700 MB'), row(4));
    assert.equal(await page.$eval(`${row(4)} > .meter .fill`, (f) => f.style.width), '0%');
    assert.equal(await page.textContent(`${disk} .status`), 'Saved and enforced: writes past the limit are refused (a warning comes at 90 %).');
    await page.done();
  });

  test("a disk limit saved for an account not measured yet shows at once, its meter once it is measured", async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    fx.answer('POST /api/hosting/limit', { ok: true });
    const unmeasured = structuredClone(data.hosting);
    Object.assign(unmeasured.accounts[3], { diskUsed: null, diskLimitMb: null });
    fx.answer('GET /api/hosting', unmeasured);
    const page = await open('#/hosting', { clock: true });
    const facts = `${row(4)} > div.muted`;
    const disk = `${row(4)} .manage section:nth-child(4)`;
    await page.waitForSelector(facts);
    assert.match(await page.textContent(facts), /^fresh · PHP 8\.2 · files: measuring… · database 8\.0 KB · since /);
    await page.click(`${row(4)} >> text=Manage`);
    const limited = structuredClone(unmeasured);
    limited.accounts[3].diskLimitMb = 700;
    fx.answer('GET /api/hosting', limited);
    await page.fill(`${disk} input`, '700');
    await page.click(`${disk} >> text=Save limit`);
    await page.waitForFunction((f) => document.querySelector(f).textContent.includes('files: measuring… (limit 700 MB)'), facts);
    assert.equal(await page.$$eval(`${row(4)} > .meter`, (m) => m.length), 0);
    // The save starts a measurement; the list read again brings its size.
    const measured = structuredClone(limited);
    measured.accounts[3].diskUsed = 350 * 1024 * 1024;
    fx.answer('GET /api/hosting', measured);
    await page.handled('/api/hosting', 2);
    await page.clock.runFor(2000);
    await page.waitForFunction((f) => document.querySelector(f).textContent.includes('files 350 MB of 700 MB'), facts);
    assert.equal(await page.$eval(`${row(4)} > .meter .fill`, (f) => f.style.width), '50%');
    await page.done();
  });

  test("an error in the panel goes once its field changes; what was saved stays said", async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    fx.answer('POST /api/hosting/setkeys', { status: 400, json: { ok: false, error: 'line 1: not a public key' } });
    fx.answer('POST /api/hosting/login-add', { status: 400, json: { ok: false, error: 'no such login' } });
    fx.answer('POST /api/hosting/limit', { ok: true });
    const page = await open('#/hosting');
    await page.click(`${row(1)} >> text=Manage`);
    const panel = `${row(1)} .manage`;
    page.expectFailure('/api/hosting/setkeys');
    page.expectFailure('/api/hosting/login-add');
    // [field, what is typed first, the button, the status, the error]
    const cases = [
      ['textarea[aria-label="SSH keys"]', 'not a key', 'Save keys', 'section:nth-child(1) .status', 'line 1: not a public key'],
      ['input[aria-label="Login name"]', 'nobody', 'Give access', 'section:nth-child(5) .status', 'no such login'],
      ['section:nth-child(3) input', '1.5', 'section:nth-child(3) >> text=Save limit', 'section:nth-child(3) .status',
        'Enter the limit as a whole number of MB, or leave the field empty for no limit. Nothing was saved.'],
    ];
    for (const [field, text, button, status, error] of cases) {
      await page.fill(`${panel} ${field}`, text);
      await page.click(`${panel} ${button.includes('>>') ? button : `button:text-is("${button}")`}`);
      await page.waitForFunction(([s, e]) => document.querySelector(s).textContent === e, [`${panel} ${status}`, error]);
      await page.type(`${panel} ${field}`, '0');
      assert.equal(await page.textContent(`${panel} ${status}`), '', field);
    }
    // A saved limit's message is not an error: it stays while the field changes.
    await page.fill(`${panel} section:nth-child(3) input`, '700');
    await page.click(`${panel} section:nth-child(3) >> text=Save limit`);
    await page.waitForFunction((s) => document.querySelector(s).textContent === 'Saved and being checked now.', `${panel} section:nth-child(3) .status`);
    await page.type(`${panel} section:nth-child(3) input`, '0');
    assert.equal(await page.textContent(`${panel} section:nth-child(3) .status`), 'Saved and being checked now.');
    await page.done();
  });

  test('a limit typed as no number is refused: nothing sent, the limit stays', async () => {
    const kNotWhole = 'Enter the limit as a whole number of MB, or leave the field empty for no limit. Nothing was saved.';
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    fx.answer('POST /api/hosting/limit', { ok: true });
    // The clock stands still: no refresh of the list comes between the cases.
    const page = await open('#/hosting', { clock: true });
    await page.click(`${row(1)} >> text=Manage`);
    const sections = [['dbLimitMb', '.manage section:nth-child(3)'], ['diskLimitMb', '.manage section:nth-child(4)']];
    // What is typed, and the limit sent (null: refused). Chromium drops the
    // letters, which leaves "abc" an empty field, and keeps "1e" as text it
    // cannot read; "12abc" shows 12.
    const cases = [['abc', null], ['1e', null], ['-', null], ['12abc', 12]];
    for (const [key, section] of sections) {
      for (const [typed, sent] of cases) {
        fx.requests.length = 0;
        await page.$eval(`${section} .status`, (s) => { s.textContent = ''; });
        await typeOver(page, `${section} input`, typed);
        await page.click(`${section} >> text=Save limit`);
        await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent !== '', section);
        const shown = await page.textContent(`${section} .status`);
        const bodies = fx.sent('POST', '/api/hosting/limit').map((r) => r.body);
        if (sent === null) {
          assert.deepEqual([shown, bodies], [kNotWhole, []], `${key}: ${typed}`);
        } else {
          assert.deepEqual(bodies, [{ username: 'blog', [key]: sent }], `${key}: ${typed}`);
        }
      }
    }
    // A step by the arrow key after the letters gives a number again.
    fx.requests.length = 0;
    await typeOver(page, `${sections[1][1]} input`, 'abc');
    await page.keyboard.press('ArrowUp');
    await page.click(`${sections[1][1]} >> text=Save limit`);
    await until(() => fx.sent('POST', '/api/hosting/limit').length === 1);
    assert.deepEqual(fx.sent('POST', '/api/hosting/limit')[0].body, { username: 'blog', diskLimitMb: 100 });
    await typeOver(page, `${sections[0][1]} input`, 'abc');
    await page.click(`${sections[0][1]} >> text=Save limit`);
    await page.waitForSelector(`${sections[0][1]} .status.error`);
    await shots(page, 'hosting-limit-refused');
    await page.done();
  });

  test('customer logins: give access, new or existing, and take it away', async () => {
    fx.answer('POST /api/hosting/keys', { ok: true, keys: '' });
    const adds = [{ ok: true, login: 'carla', created: true, password: 'pw-shown-once-1234567' }, { ok: true, login: 'anna', created: false },
      { status: 400, json: { ok: false, error: 'admin is a maintainer login; customer access is for customer logins' } }];
    fx.answer('POST /api/hosting/login-add', () => adds.shift());
    fx.answer('POST /api/hosting/login-remove', { ok: true });
    const page = await open('#/hosting', { dialogs: [false, true] });
    await page.click(`${row(1)} >> text=Manage`);
    const logins = '.manage section:nth-child(5)';
    assert.deepEqual(await texts(page, `${logins} li span`), ['anna', 'ben']);
    assert.equal(await page.textContent(`${logins} label:has(input[aria-label="Login name"])`), 'Login name');
    await page.fill('input[aria-label="Login name"]', 'carla');
    await page.click('text=Give access');
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent.startsWith('Login carla'), logins);
    assert.equal(await page.textContent(`${logins} .status`), 'Login carla created. Its password, shown only now: pw-shown-once-1234567 Copy They sign in at this address and change it under their name, top right.');
    await page.click(`${logins} .status >> text=Copy`);
    await page.waitForSelector(`${logins} .status button:text-is("Copied")`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'pw-shown-once-1234567');
    assert.equal(await page.inputValue('input[aria-label="Login name"]'), '');
    assert.deepEqual(await texts(page, `${logins} li span`), ['anna', 'ben', 'carla']);
    await page.fill('input[aria-label="Login name"]', 'Anna');
    await page.click('text=Give access');
    // Said as the answer names it: as stored, whatever the capitals typed.
    await page.waitForFunction((s) => document.querySelector(`${s} .status`).textContent === 'anna can now manage this account too.', logins);
    await page.fill('input[aria-label="Login name"]', 'admin');
    await page.click('text=Give access');
    await page.waitForSelector(`${logins} .status.error`);
    assert.equal(await page.inputValue('input[aria-label="Login name"]'), 'admin');
    assert.deepEqual(fx.sent('POST', '/api/hosting/login-add').map((r) => r.body), [{ username: 'blog', login: 'carla' }, { username: 'blog', login: 'Anna' }, { username: 'blog', login: 'admin' }]);
    await page.click(`${logins} li:nth-child(2) >> text=Remove`);
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/hosting/login-remove').length, 0);
    await page.click(`${logins} li:nth-child(2) >> text=Remove`);
    await page.waitForFunction((s) => document.querySelectorAll(`${s} li`).length === 2, logins);
    assert.deepEqual(await texts(page, `${logins} li span`), ['anna', 'carla']);
    assert.deepEqual(page.dialogs[0], ['confirm', "Take away ben's access to blog.example.org? A login left without any account is removed."]);
    assert.deepEqual(fx.sent('POST', '/api/hosting/login-remove')[0].body, { username: 'blog', login: 'ben' });
    page.expectFailure('/api/hosting/login-add');
    await page.done();
  });

  test('server text stays text', async () => {
    const evil = '<img src=x onerror="window.hit=1">';
    fx.answer('GET /api/hosting', { canManage: true, accounts: [{ ...data.hosting.accounts[0], domain: `${evil}.example`, logins: [evil] }] });
    fx.answer('POST /api/hosting/keys', { ok: false, error: evil });
    const page = await open('#/hosting');
    await page.click('text=Manage');
    await page.waitForSelector('.manage .status.error');
    assert.equal(await page.$$eval('#view img', (i) => i.length), 0);
    assert.equal(await page.evaluate(() => window.hit ?? 0), 0);
    assert.equal(await page.textContent('.manage .status.error'), evil);
    await page.done();
  });
});

describe('your password', () => {
  test('mismatch sends nothing; success clears; refusals and odd replies show in red', async () => {
    const replies = [{ ok: true }, { status: 400, json: { ok: false, error: 'the current password is not right' } }, { status: 502, body: 'Bad gateway', type: 'text/html' }];
    fx.answer('POST /api/password', () => replies.shift());
    const page = await open('#/account');
    await page.waitForSelector('form');
    assert.equal(await page.textContent('#title'), 'Your password');
    const fill = async (current, fresh, again) => {
      const inputs = await page.$$('form input');
      await inputs[0].fill(current);
      await inputs[1].fill(fresh);
      await inputs[2].fill(again);
      await page.click('text=Change password');
    };
    await fill('old secret', 'a new long password', 'a new long passw0rd');
    await page.waitForFunction(() => document.querySelector('form .status').textContent !== '');
    assert.equal(await page.textContent('form .status'), 'The two new passwords are not the same.');
    assert.equal(fx.sent('POST', '/api/password').length, 0);
    // The message goes once the person corrects a field.
    await page.type('form .field:nth-of-type(3) input', 'x');
    assert.equal(await page.textContent('form .status'), '');
    await fill('old secret', 'a new long password', 'a new long password');
    await page.waitForFunction(() => document.querySelector('form .status').textContent.startsWith('Changed.'));
    assert.equal(await page.textContent('form .status'), 'Changed. Other browsers signed in as you have to sign in again.');
    assert.deepEqual(fx.sent('POST', '/api/password')[0].body, { current: 'old secret', new: 'a new long password' });
    assert.equal(fx.sent('POST', '/api/password')[0].headers['x-kovo'], '1');
    assert.deepEqual(await page.$$eval('form input', (i) => i.map((x) => x.value)), ['', '', '']);
    await shots(page, 'account');
    await fill('wrong', 'a new long password', 'a new long password');
    await page.waitForFunction(() => document.querySelector('form .status.error'));
    assert.equal(await page.textContent('form .status'), 'the current password is not right');
    await fill('wrong', 'a new long password', 'a new long password');
    await page.waitForFunction(() => document.querySelector('form .status').textContent === 'the server answered 502');
    page.expectFailure('/api/password');
    await page.done();
  });
});

// What a view drawn again brings and keeps: the figures last measured, as
// they come, and what a person has focused, scrolled, typed or started.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as data from './data.mjs';
import { openDialog, shots, until, usePanel } from './harness.mjs';

let fx;
const open = usePanel({
  ready: (env) => ({ fx } = env),
  answers: () => ({ 'GET /api/hosting': hostingList(), 'GET /api/hosting/quota': data.quota.off, 'POST /api/hosting/keys': { ok: true, keys: '' } }),
});
const row = (name) => `li.account[data-account="${name}"]`;
const facts = (name) => `${row(name)} > div.muted`;
// Longer than any wait of the view for a measurement it follows.
const kPollMs = 3000;

// The hosting list with every account measured, `changes` merged into the
// accounts by name.
function hostingList(changes = {}, extra = []) {
  const list = structuredClone(data.hosting);
  list.accounts[1].diskUsed = 5 * 1024 * 1024;
  list.accounts[1].diskChecked = data.now - 300;
  list.accounts.push(...structuredClone(extra));
  for (const a of list.accounts) Object.assign(a, changes[a.username] || {});
  list.accounts.sort((x, y) => x.domain.localeCompare(y.domain));
  return list;
}

// A reply the test lets go: `reply` answers, `asked` resolves once the
// request came.
function held() {
  let reply;
  let asked;
  const came = new Promise((resolve) => { asked = resolve; });
  const answer = new Promise((resolve) => { reply = resolve; });
  return { handler: () => { asked(); return answer; }, reply, came };
}

// Moves the page's clock by a poll until `check` holds in the page.
async function pollUntil(page, check, arg) {
  for (let i = 0; i < 12 && !(await page.evaluate(check, arg)); i += 1) {
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.clock.runFor(kPollMs);
    if (fx.sent('GET', '/api/hosting').length > lists) await page.handled('/api/hosting', fx.sent('GET', '/api/hosting').length);
  }
  assert.ok(await page.evaluate(check, arg), 'the page never showed it');
}

const textHas = ([selector, text]) => (document.querySelector(selector)?.textContent || '').includes(text);

describe('measured figures', () => {
  test('a saved disk limit: the row draws the size the server measured after the save, whenever it comes', async () => {
    // [list reads after the save before the measurement is in]
    for (const late of [0, 1, 4]) {
      fx.requests.length = 0;
      const unlimited = hostingList({ fresh: { diskUsed: 25 * 1024, diskLimitMb: null } });
      const limited = hostingList({ fresh: { diskUsed: 25 * 1024, diskLimitMb: 1 } });
      const measured = hostingList({ fresh: { diskUsed: 3170931, diskLimitMb: 1, diskChecked: data.now + 1 } });
      let reads = -1;
      fx.answer('GET /api/hosting', () => {
        if (reads < 0) return unlimited;
        reads += 1;
        return reads > late ? measured : limited;
      });
      // Hard quotas are off: no kernel quota was to be set, whatever the agent said.
      fx.answer('POST /api/hosting/limit', () => {
        reads = 0;
        return late === 1 ? { ok: true, hard: false, warning: 'saved, but the kernel quota was not set: agent did not answer' } : { ok: true, hard: false };
      });
      const page = await open('#/hosting', { clock: true });
      const disk = `${row('fresh')} .manage section:nth-child(4)`;
      await page.click(`${row('fresh')} >> text=Manage`);
      await page.fill(`${disk} input`, '1');
      await page.click(`${disk} >> text=Save limit`);
      await page.handled('/api/hosting/limit', 1);
      await pollUntil(page, textHas, [facts('fresh'), 'files 3.0 MB of 1.0 MB']);
      assert.equal(await page.textContent(`${row('fresh')} .badge`), 'over disk limit');
      assert.equal(await page.$eval(`${row('fresh')} > .meter .fill`, (f) => f.style.width), '100%');
      // The save woke the measurement: no quarter of an hour to wait.
      assert.equal(await page.textContent(`${disk} .status`), 'Saved and being checked now; going over raises an alert.');
      await page.done();
    }
  });

  test("a new account's row follows its measurement however late it comes", async () => {
    const fresh = { ...data.hosting.accounts[3], username: 'newshop', domain: 'newshop.example', diskUsed: null, diskChecked: null, dbSize: null, diskLimitMb: 300 };
    for (const late of [0, 2, 8]) {
      fx.requests.length = 0;
      let reads = -1;
      fx.answer('GET /api/hosting', () => {
        if (reads < 0) return hostingList();
        reads += 1;
        return reads > late ? hostingList({ newshop: { diskUsed: 12 * 1024, diskChecked: data.now + 5 } }, [fresh]) : hostingList({}, [fresh]);
      });
      fx.answer('POST /api/hosting/create', () => {
        reads = 0;
        return { ok: true, username: 'newshop', domain: 'newshop.example', dbPassword: 'Zx9_-pqRsTuvWxyZ01234567', dns: 'created' };
      });
      const page = await open('#/hosting', { clock: true });
      await page.click('text=New account');
      await page.fill('input[name=domain]', 'newshop.example');
      await page.click('text=Create account');
      await page.waitForSelector(row('newshop'));
      await pollUntil(page, textHas, [facts('newshop'), 'files 12 KB of 300 MB']);
      assert.equal(await page.$$eval('.credentials', (c) => c.length), 1);
      await page.done();
    }
  });
  test('each size says when it was measured, and a new measurement brings its own time', async () => {
    const at = (s, options) => new Date(s * 1000).toLocaleString('en-US', { timeZone: 'UTC', ...options });
    const clock = { hour: 'numeric', minute: '2-digit' };
    const yesterday = data.now - 86400 - 600;
    let list = hostingList({ shop: { diskChecked: yesterday }, fresh: { diskUsed: null, diskChecked: null } });
    fx.answer('GET /api/hosting', () => list);
    const page = await open('#/hosting', { clock: true });
    await page.waitForSelector(row('blog'));
    // [account, what its facts say of its size]
    const cases = [
      ['blog', `files 700 MB of 1000 MB, measured ${at(data.now - 300, clock)}`],
      ['shop', `files 1.2 GB of 1000 MB, measured ${at(yesterday, { month: 'short', day: 'numeric', ...clock })}`],
      ['fresh', 'files: measuring… (limit 100 MB)'],
    ];
    for (const [name, text] of cases) assert.ok((await page.textContent(facts(name))).includes(text), `${name}: ${await page.textContent(facts(name))}`);
    // The limit saved starts a measurement; its figure comes with its time.
    fx.answer('POST /api/hosting/limit', () => {
      list = hostingList({ shop: { diskChecked: yesterday }, fresh: { diskUsed: null, diskChecked: null }, blog: { diskUsed: 157 * 1024 * 1024, diskLimitMb: 900, diskChecked: data.now + 2 } });
      return { ok: true, hard: false };
    });
    const disk = `${row('blog')} .manage section:nth-child(4)`;
    await page.click(`${row('blog')} >> text=Manage`);
    await page.fill(`${disk} input`, '900');
    await page.click(`${disk} >> text=Save limit`);
    await page.handled('/api/hosting/limit', 1);
    await pollUntil(page, textHas, [facts('blog'), `files 157 MB of 900 MB, measured ${at(data.now + 2, clock)}`]);
    await page.done();
  });
});

describe('what a person has in hand', () => {
  test('the focus stays on the same account when one is added above it', async () => {
    fx.answer('POST /api/hosting/limit', { ok: true });
    fx.answer('POST /api/hosting/keys', { ok: true, keys: 'ssh-ed25519 AAAA one' });
    const page = await open('#/hosting', { clock: true });
    const panel = `${row('blog')} .manage`;
    await page.click(`${row('blog')} >> text=Manage`);
    await page.fill(`${panel} input[aria-label="Login name"]`, 'carla');
    await page.fill(`${panel} section:nth-child(3) input`, '900');
    await page.click(`${panel} section:nth-child(3) >> text=Save limit`);
    await page.handled('/api/hosting/limit', 1);
    // A new account sorts above both; the refresh after the save brings it.
    fx.answer('GET /api/hosting', hostingList({}, [{ ...data.hosting.accounts[3], username: 'aaa', domain: 'aaa.example' }]));
    await page.focus(`${row('fresh')} >> text=Manage`);
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.clock.runFor(kPollMs);
    await page.handled('/api/hosting', lists + 1);
    await page.waitForSelector(row('aaa'));
    assert.equal(await page.evaluate(() => document.activeElement.closest('li.account')?.dataset.account), 'fresh');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${row('fresh')} .manage`);
    assert.equal(await page.inputValue(`${panel} input[aria-label="Login name"]`), 'carla');
    await page.done();
  });

  test('the SSH keys box: read-only until the keys are in; its undo and scroll outlive a refresh', async () => {
    const keys = held();
    fx.answer('POST /api/hosting/keys', keys.handler);
    fx.answer('GET /api/hosting', hostingList({ fresh: { diskUsed: null } }));
    const page = await open('#/hosting', { clock: true });
    const box = `${row('blog')} .manage textarea`;
    await page.click(`${row('blog')} >> text=Manage`);
    await keys.came;
    await page.click(box);
    await page.keyboard.type('typed while loading');
    assert.deepEqual(await page.$eval(box, (k) => [k.value, k.readOnly]), ['', true]);
    assert.equal(await page.isDisabled(`${row('blog')} >> text=Save keys`), true);
    const many = Array.from({ length: 12 }, (_, i) => `ssh-ed25519 AAAA${i} key${i}`).join('\n');
    keys.reply({ ok: true, keys: many });
    await page.waitForFunction((k) => !document.querySelector(k).readOnly, box);
    assert.equal(await page.inputValue(box), many);
    // Typed, then the list is drawn again (the unmeasured account is followed).
    await page.click(box);
    await page.keyboard.press('Control+End');
    await page.keyboard.type('BBBB');
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.clock.runFor(kPollMs);
    await page.handled('/api/hosting', lists + 1);
    await page.keyboard.press('Control+Z');
    assert.equal(await page.inputValue(box), many);
    // Scrolled with the focus elsewhere, the box stays where it was scrolled.
    await page.$eval(box, (k) => { k.scrollTop = 40; });
    await page.focus(`${row('blog')} .manage input[aria-label="Login name"]`);
    await page.clock.runFor(kPollMs);
    await page.handled('/api/hosting', lists + 2);
    assert.equal(await page.$eval(box, (k) => k.scrollTop), 40);
    await page.done();
  });

  test('a refresh while an account is deleted keeps its buttons off; a customer is not told to delete it', async () => {
    const deletion = held();
    fx.answer('POST /api/hosting/delete', deletion.handler);
    fx.answer('GET /api/hosting', hostingList({ fresh: { diskUsed: null } }));
    const page = await open('#/hosting', { clock: true, dialogs: ['shop'] });
    await page.click(`${row('shop')} >> text=Delete`);
    await deletion.came;
    const lists = fx.sent('GET', '/api/hosting').length;
    await page.clock.runFor(kPollMs);
    await page.handled('/api/hosting', lists + 1);
    // Off: disabled, or, the acting one, marked so (it keeps its focus).
    const buttons = () => page.$$eval(`${row('shop')} .actions button`, (b) => b.map((x) => [x.textContent, x.disabled || x.getAttribute('aria-disabled') === 'true']));
    assert.deepEqual(await buttons(), [['Manage', true], ['Suspend', true], ['Deleting…', true]]);
    deletion.reply({ ok: true });
    await page.dialogsClosed();
    fx.answer('GET /api/hosting', hostingList({ fresh: { diskUsed: null }, shop: { status: 'deleting' } }));
    await until(() => page.dialogs.length === 1);
    await page.dialogsClosed();
    await page.waitForFunction((r) => document.querySelector(r).textContent.includes('being deleted'), row('shop'));
    assert.deepEqual(await buttons(), [['Delete', false]]);
    await page.done();
    fx.answer('GET /api/hosting', { canManage: false, accounts: hostingList({ shop: { status: 'deleting' } }).accounts });
    const customer = await open('#/hosting', { role: 'customer' });
    await customer.waitForSelector(`${row('shop')} .badge`);
    assert.equal(await customer.getAttribute(`${row('shop')} .badge`, 'title'), 'Its deletion did not finish: ask your host to finish it');
    assert.equal(await customer.textContent(`${row('shop')} .gone`), 'Its deletion did not finish, so its site, files, DNS and database cannot be used. Ask your host to finish it.');
    await customer.done();
  });

  test('Suspend and Resume by keyboard leave the focus in the row, on its button as it reads now', async () => {
    const suspension = held();
    let list = hostingList();
    fx.answer('GET /api/hosting', () => list);
    fx.answer('POST /api/hosting/suspend', suspension.handler);
    fx.answer('POST /api/hosting/resume', () => {
      list = hostingList();
      return { ok: true };
    });
    const page = await open('#/hosting', { clock: true, dialogs: null });
    const box = openDialog(page);
    const focused = () => page.evaluate(() => [document.activeElement.closest('li.account')?.dataset.account ?? null, document.activeElement.textContent]);
    const reads = (text) => page.waitForFunction(([r, t]) => [...document.querySelectorAll(`${r} .actions button`)].some((b) => b.textContent === t), [row('blog'), text]);
    await page.focus(`${row('blog')} >> text=Suspend`);
    await page.keyboard.press('Enter');
    await box.waitFor();
    await page.keyboard.press('Enter');
    await box.waitFor({ state: 'detached' });
    await suspension.came;
    assert.deepEqual(await focused(), ['blog', 'Suspending…']);
    // Pressed again while it runs, it sends nothing more.
    await page.keyboard.press('Enter');
    list = hostingList({ blog: { status: 'suspended', suspended: data.now } });
    suspension.reply({ ok: true });
    await reads('Resume');
    assert.deepEqual(await focused(), ['blog', 'Resume']);
    await shots(page, 'hosting-resume-focused', null, { fullPage: false });
    assert.deepEqual(await focused(), ['blog', 'Resume']);
    await page.keyboard.press('Enter');
    await reads('Suspend');
    assert.deepEqual(await focused(), ['blog', 'Suspend']);
    assert.deepEqual([fx.sent('POST', '/api/hosting/suspend').length, fx.sent('POST', '/api/hosting/resume').length], [1, 1]);
    await page.done();
  });

  test('leaving while an account is created or deleted asks first; who stays gets what the reply says', async () => {
    const creation = held();
    const deletion = held();
    fx.answer('POST /api/hosting/create', creation.handler);
    fx.answer('POST /api/hosting/delete', deletion.handler);
    fx.answer('GET /api/dns', data.dns);
    const page = await open('#/hosting', { clock: true, dialogs: null });
    const box = openDialog(page);
    const text = () => box.locator('.dialog-text').textContent();
    const answer = async (button) => {
      await box.locator(`button[value=${button}]`).click();
      await box.waitFor({ state: 'detached' });
    };
    // Every way out asks, and Cancel stays.
    const waysOut = async (question, shot) => {
      await page.click('.nav a[data-view=dns]');
      await box.waitFor();
      assert.equal(await text(), question);
      if (shot) await shots(page, shot, null, { fullPage: false });
      await answer('cancel');
      await page.evaluate(() => history.back());
      await box.waitFor();
      await answer('cancel');
      const asked = page.leaveQuestions;
      await page.reload({ timeout: 2000 }).catch(() => {});
      await until(() => page.leaveQuestions === asked + 1);
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => location.hash), '#/hosting');
    };
    await page.waitForSelector(row('blog'));
    await page.evaluate(() => { location.hash = '#/hosting?from=start'; });
    await page.waitForSelector(row('blog'));
    await page.evaluate(() => { location.hash = '#/hosting'; });
    await page.waitForSelector(row('blog'));

    await page.click('text=New account');
    await page.fill('input[name=domain]', 'newshop.example');
    await page.click('text=Create account');
    await creation.came;
    await waysOut('newshop.example is still being created. Its database password is shown only once, when that ends: leave anyway?', 'hosting-leave-creating');
    fx.answer('GET /api/hosting', hostingList({}, [{ ...data.hosting.accounts[3], username: 'newshop', domain: 'newshop.example' }]));
    creation.reply({ ok: true, username: 'newshop', domain: 'newshop.example', dbPassword: 'Zx9_-pqRsTuvWxyZ01234567', dns: 'created' });
    await page.waitForSelector('.credentials');
    assert.ok((await page.textContent('.credentials')).includes('Zx9_-pqRsTuvWxyZ01234567'));

    await page.click(`${row('shop')} >> text=Delete`);
    await box.waitFor();
    await box.locator('input').fill('shop');
    await answer('ok');
    await deletion.came;
    await waysOut('shop.example.com is still being deleted. Where its files are kept is shown only when that ends: leave anyway?');
    fx.answer('GET /api/hosting', hostingList({}, [{ ...data.hosting.accounts[3], username: 'newshop', domain: 'newshop.example' }]));
    deletion.reply({ ok: true, archive: '/var/backups/kovodesk/shop-20251206-054640-home.tar.gz' });
    await box.waitFor();
    assert.equal(await text(), 'Deleted. Its files are kept in /var/backups/kovodesk/shop-20251206-054640-home.tar.gz.');
    await answer('ok');

    // Nothing is running: the way out asks nothing.
    await page.click('.nav a[data-view=dns]');
    await page.waitForFunction(() => location.hash === '#/dns');
    await page.waitForTimeout(200);
    assert.equal(await box.count(), 0);
    assert.deepEqual([fx.sent('POST', '/api/hosting/create').length, fx.sent('POST', '/api/hosting/delete').length], [1, 1]);
    await page.done();
  });

  test("a running backup's log stays at its newest line, or where it was scrolled; its end leaves the focus in place", async () => {
    const lines = (n) => Array.from({ length: n }, (_, i) => `backup: step ${i + 1}`).join('\n');
    let logged = 40;
    fx.answer('GET /api/backups', () => ({ ...data.backups, running: logged < 60, log: lines(logged) }));
    const page = await open('#/backups', { clock: true });
    const log = 'pre.upgrade-log';
    await page.waitForSelector(log);
    const poll = async (n) => {
      logged += 5;
      await page.clock.runFor(kPollMs);
      await page.handled('/api/backups', n);
    };
    const atEnd = () => page.$eval(log, (p) => p.scrollHeight > p.clientHeight && p.scrollTop + p.clientHeight >= p.scrollHeight - 1);
    await page.$eval(log, (p) => { p.scrollTop = p.scrollHeight; });
    await poll(2);
    assert.equal(await page.textContent(log), lines(45));
    assert.equal(await atEnd(), true);
    await page.$eval(log, (p) => { p.scrollTop = 50; });
    await poll(3);
    assert.deepEqual([await page.textContent(log), await page.$eval(log, (p) => p.scrollTop)], [lines(50), 50]);
    await page.focus('summary:text("Progress")');
    await poll(4);
    await poll(5);
    await page.waitForSelector('summary:text("Last run")');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Last run');
    await page.done();
  });
});

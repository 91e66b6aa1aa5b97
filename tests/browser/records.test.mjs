// The DNS and file-manager views against scripted answers.
import assert from 'node:assert/strict';
import { mkdtemp, rm, truncate, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import * as data from './data.mjs';
import { kWidths, openDialog, rowLayout, shots, texts, typeOver, until, usePanel } from './harness.mjs';

let fx;
const open = usePanel({
  ready: (env) => ({ fx } = env),
  answers: () => ({
    'GET /api/dns': data.dns,
    'GET /api/dns/zone': (r) => (r.query.name === data.zone.name ? data.zone : { status: 404, json: { error: 'no such zone' } }),
    'GET /api/files': data.folder,
  }),
});

describe('dns', () => {
  test('zone list with the name servers, the add form and the zones', async () => {
    fx.answer('POST /api/dns/zone/create', (r) => (r.body.zone === 'bad'
      ? { status: 400, json: { ok: false, error: 'that is not a valid domain name' } } : { ok: true }));
    fx.answer('GET /api/dns', { ...data.dns, zones: [...data.dns.zones, { name: 'one.example', records: 1, account: '' }] });
    const page = await open('#/dns');
    await page.waitForSelector('ul.zones');
    assert.equal(await page.textContent('.view-box > p.muted'), 'For a domain to use these records, set its name servers at the registrar to ns1.example.net and ns2.example.net.');
    assert.deepEqual(await texts(page, '.view-box > p.muted code'), ['ns1.example.net', 'ns2.example.net']);
    assert.equal(await page.textContent('label.check'), ' Point the domain and www at 203.0.113.10 and 2001:db8::10');
    assert.deepEqual(await texts(page, 'ul.zones li'), ['blog.example.org6 records · hosting account blog', 'example.org3 records', 'one.example1 record']);
    await shots(page, 'dns');
    await page.fill('input[aria-label=Domain]', 'bad');
    await page.click('button:text-is("Add")');
    await page.waitForFunction(() => document.querySelector('form .error').textContent === 'that is not a valid domain name');
    await page.fill('input[aria-label=Domain]', ' Blog.Example.ORG. ');
    await page.click('label.check input');
    await page.click('button:text-is("Add")');
    await page.waitForFunction(() => location.hash === '#/dns?zone=blog.example.org');
    await page.waitForSelector('table.records');
    assert.deepEqual(fx.sent('POST', '/api/dns/zone/create')[1].body, { zone: ' Blog.Example.ORG. ', defaults: false });
    page.expectFailure('/api/dns/zone/create');
    await page.done();
  });

  test('no name servers, no addresses, a customer, no PowerDNS', async () => {
    fx.answer('GET /api/dns', { ...data.dns, nameservers: [], ipv4: '', ipv6: '', zones: [] });
    let page = await open('#/dns');
    await page.waitForSelector('form');
    assert.ok((await page.textContent('.view-box > p.error')).includes('nameservers = ns1.example.com, ns2.example.com'));
    assert.equal(await page.textContent('label.check'), ' Point the domain and www at this server');
    assert.equal(await page.textContent('.view-box > p.muted'), 'No zones yet. New hosting accounts get one automatically.');
    await page.done();
    fx.answer('GET /api/dns', { available: true, canManage: false, canEditRecords: true, nameservers: ['ns1.example.net'], zones: data.dns.zones.slice(0, 1) });
    page = await open('#/dns', { role: 'customer' });
    await page.waitForSelector('ul.zones');
    assert.equal(await page.$$eval('form', (f) => f.length), 0);
    await page.done();
    fx.answer('GET /api/dns', { available: false, zones: [] });
    page = await open('#/dns');
    await page.waitForFunction(() => (document.querySelector('.view-box')?.textContent ?? '') !== '');
    assert.equal(await page.textContent('.view-box'), 'PowerDNS is not set up on this server. Running install.sh again sets it up.');
    await page.done();
  });

  test('zone page: relative names, managed SOA, edit and cancel, save, delete', async () => {
    const saves = [{ status: 400, json: { ok: false, error: 'content: not an IPv4 address' } }, { ok: true }];
    fx.answer('POST /api/dns/record/save', () => saves.shift());
    fx.answer('POST /api/dns/record/delete', { status: 400, json: { ok: false, error: 'no such record' } });
    const page = await open('#/dns?zone=blog.example.org', { dialogs: [false, true] });
    await page.waitForSelector('table.records');
    assert.deepEqual(await page.$$eval('table.records tbody tr', (rows) => rows.map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent).join(' '))),
      ['@ SOA', '@ A', 'www CNAME', '@ MX', 'elsewhere.example.net TXT']);
    assert.equal(await page.textContent('table.records tbody tr:nth-child(1) td:last-child'), 'managed');
    assert.equal(await page.$$eval('table.records b', (b) => b.length), 0);
    assert.deepEqual(await texts(page, '.toolbar > *'), ['← All zones', 'blog.example.org', 'Delete zone']);
    assert.equal(await page.getAttribute('input[aria-label=Value]', 'placeholder'), '203.0.113.10');
    await page.selectOption('select[aria-label=Type]', 'CAA');
    assert.equal(await page.getAttribute('input[aria-label=Value]', 'placeholder'), '0 issue "letsencrypt.org"');
    await shots(page, 'dns-zone');

    await page.click('table.records tbody tr:nth-child(3) >> text=Edit');
    assert.deepEqual(await page.$$eval('.record-form input, .record-form select', (f) => f.map((x) => x.value)), ['www', 'CNAME', 'blog.example.org', '300']);
    assert.equal(await page.textContent('.record-form button[type=submit]'), 'Save');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Value');
    await page.click('.record-form >> text=Cancel');
    assert.deepEqual(await page.$$eval('.record-form input, .record-form select', (f) => f.map((x) => x.value)), ['', 'A', '', '3600']);
    assert.equal(await page.textContent('.record-form button[type=submit]'), 'Add record');
    assert.equal(await page.isHidden('.record-form >> text=Cancel'), true);
    assert.equal(fx.sent('POST', '/api/dns/record/save').length, 0);

    await page.click('table.records tbody tr:nth-child(2) >> text=Edit');
    await page.fill('input[aria-label=Value]', '203.0.113.300');
    await page.click('.record-form button[type=submit]');
    await page.waitForFunction(() => document.querySelector('.record-form .error').textContent === 'content: not an IPv4 address');
    const zones = fx.sent('GET', '/api/dns/zone').length;
    await page.fill('input[aria-label=Value]', '203.0.113.11');
    await page.click('.record-form button[type=submit]');
    await until(() => fx.sent('GET', '/api/dns/zone').length === zones + 1);
    assert.deepEqual(fx.sent('POST', '/api/dns/record/save')[1].body,
      { zone: 'blog.example.org', id: 2, name: '@', type: 'A', content: '203.0.113.11', ttl: 3600 });

    await page.waitForSelector('table.records');
    await page.click('table.records tbody tr:nth-child(4) >> text=Delete');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/dns/record/delete').length, 0);
    await page.click('table.records tbody tr:nth-child(4) >> text=Delete');
    await until(() => page.dialogs.length === 3);
    assert.deepEqual(page.dialogs, [['confirm', 'Delete MX @ → 10 mail.example.org?'], ['confirm', 'Delete MX @ → 10 mail.example.org?'], ['alert', 'no such record']]);
    assert.deepEqual(fx.sent('POST', '/api/dns/record/delete')[0].body, { zone: 'blog.example.org', id: 4 });
    page.expectFailure('/api/dns/record/save');
    page.expectFailure('/api/dns/record/delete');
    await page.done();
  });

  test('a record deleted takes only its row: what is typed into the form, or being edited, stays', async () => {
    fx.answer('POST /api/dns/record/delete', { ok: true });
    const page = await open('#/dns?zone=blog.example.org', { dialogs: [true, true] });
    await page.waitForSelector('table.records');
    await page.fill('input[aria-label=Name]', 'mail');
    await page.selectOption('select[aria-label=Type]', 'MX');
    await page.fill('input[aria-label=Value]', '10 mx.exa');
    await page.click('table.records tbody tr:nth-child(4) >> text=Delete');
    await page.waitForFunction(() => document.querySelectorAll('table.records tbody tr').length === 4);
    assert.deepEqual([await page.inputValue('input[aria-label=Name]'), await page.inputValue('select[aria-label=Type]'),
      await page.inputValue('input[aria-label=Value]')], ['mail', 'MX', '10 mx.exa']);
    assert.deepEqual(await texts(page, 'table.records tbody td.type'), ['SOA', 'A', 'CNAME', 'TXT']);
    // The record being edited deleted: the form is a new one's again.
    await page.click('table.records tbody tr:nth-child(3) >> text=Edit');
    await page.click('table.records tbody tr:nth-child(3) >> text=Delete');
    await page.waitForFunction(() => document.querySelectorAll('table.records tbody tr').length === 3);
    assert.deepEqual([await page.inputValue('input[aria-label=Value]'), await page.textContent('.record-form button[type=submit]')], ['', 'Add record']);
    assert.equal(fx.sent('GET', '/api/dns/zone').length, 1);
    await page.done();
  });

  test('a new record starts at TTL 3600 and id 0; the TTL field is labelled', async () => {
    fx.answer('POST /api/dns/record/save', { ok: true });
    const page = await open('#/dns?zone=blog.example.org');
    assert.equal(await page.textContent('.record-form label:has(input[aria-label=TTL])'), 'TTL');
    assert.equal(await page.inputValue('.record-form label >> input[type=number]'), '3600');
    await page.fill('input[aria-label=Name]', 'mail');
    await page.fill('input[aria-label=Value]', '203.0.113.25');
    await page.click('text=Add record');
    await until(() => fx.sent('POST', '/api/dns/record/save').length === 1);
    assert.deepEqual(fx.sent('POST', '/api/dns/record/save')[0].body, { zone: 'blog.example.org', id: 0, name: 'mail', type: 'A', content: '203.0.113.25', ttl: 3600 });
    await page.done();
  });

  test('a TTL typed as no number is refused, new or edited: nothing sent', async () => {
    fx.answer('POST /api/dns/record/save', { ok: true });
    const page = await open('#/dns?zone=blog.example.org');
    await page.waitForSelector('table.records');
    // [the row to edit (0: a new record), what is typed in the TTL, who
    // refuses it]: Chromium drops letters and leaves the field empty, which
    // the view refuses with its message; text it keeps but cannot read ("1e")
    // its own check refuses before the form is sent.
    const cases = [[0, 'abc', 'view'], [0, '1e', 'browser'], [2, 'abc', 'view'], [2, '-', 'browser']];
    for (const [edit, typed, by] of cases) {
      if (edit) {
        await page.click(`table.records tbody tr:nth-child(${edit}) >> text=Edit`);
      } else {
        await page.fill('input[aria-label=Name]', 'mail');
        await page.fill('input[aria-label=Value]', '203.0.113.25');
      }
      await page.$eval('.record-form .error', (e) => { e.textContent = ''; });
      await typeOver(page, 'input[aria-label=TTL]', typed);
      await page.click('.record-form button[type=submit]');
      if (by === 'view') await until(async () => fx.sent('POST', '/api/dns/record/save').length || await page.textContent('.record-form .error'));
      else await page.waitForTimeout(200);
      const shown = [await page.textContent('.record-form .error'),
        await page.$eval('input[aria-label=TTL]', (i) => i.validationMessage !== '')];
      assert.deepEqual([shown, fx.sent('POST', '/api/dns/record/save').length],
        [by === 'view' ? ['TTL: 60 to 604800 seconds', false] : ['', true], 0], `row ${edit}: ${typed}`);
    }
    await page.click('.record-form button:text-is("Cancel")');
    await page.fill('input[aria-label=Name]', 'mail');
    await page.fill('input[aria-label=Value]', '203.0.113.25');
    await typeOver(page, 'input[aria-label=TTL]', 'abc');
    await page.click('text=Add record');
    await page.waitForFunction(() => document.querySelector('.record-form .error').textContent !== '');
    await shots(page, 'dns-ttl-refused');
    await page.done();
  });

  test("a refusal's message goes once a field is changed; the browser's own note then stands alone", async () => {
    const kRefused = 'A needs an IPv4 address, like 203.0.113.10';
    fx.answer('POST /api/dns/record/save', { status: 400, json: { ok: false, error: kRefused } });
    // [the field changed after the refusal, how]
    const cases = [['input[aria-label=Value]', 'type', '203.0.113.25'], ['input[aria-label=Name]', 'type', 'mail2'],
      ['input[aria-label=TTL]', 'type', '9999999'], ['select[aria-label=Type]', 'select', 'AAAA']];
    const page = await open('#/dns?zone=blog.example.org');
    await page.waitForSelector('table.records');
    page.expectFailure('/api/dns/record/save');
    for (const [field, how, value] of cases) {
      await page.fill('input[aria-label=Name]', 'mail');
      await page.selectOption('select[aria-label=Type]', 'A');
      await page.fill('input[aria-label=Value]', '203.0.113');
      await typeOver(page, 'input[aria-label=TTL]', '3600');
      const sent = fx.sent('POST', '/api/dns/record/save').length;
      await page.click('text=Add record');
      await page.waitForFunction((t) => document.querySelector('.record-form .error').textContent === t, kRefused);
      assert.equal(fx.sent('POST', '/api/dns/record/save').length, sent + 1);
      if (how === 'select') await page.selectOption(field, value);
      else await typeOver(page, field, value);
      assert.equal(await page.textContent('.record-form .error'), '', field);
    }
    // The person's case: the value corrected, then a TTL too high, which
    // the browser refuses with its own note and nothing is sent.
    await page.selectOption('select[aria-label=Type]', 'A');
    await page.fill('input[aria-label=Value]', '203.0.113');
    await page.click('text=Add record');
    await page.waitForFunction((t) => document.querySelector('.record-form .error').textContent === t, kRefused);
    const sent = fx.sent('POST', '/api/dns/record/save').length;
    await page.fill('input[aria-label=Value]', '203.0.113.25');
    await typeOver(page, 'input[aria-label=TTL]', '9999999');
    await page.click('text=Add record');
    await page.waitForFunction(() => document.querySelector('input[aria-label=TTL]').validationMessage !== '');
    assert.equal(fx.sent('POST', '/api/dns/record/save').length, sent);
    assert.equal(await page.textContent('.record-form .error'), '');
    await page.done();
  });

  test('an unknown zone links back; a change of the zone in the hash mounts again', async () => {
    const page = await open('#/dns?zone=nothere.example');
    await page.waitForFunction(() => document.querySelector('.view-box')?.textContent.startsWith('No zone'));
    assert.equal(await page.textContent('.view-box'), 'No zone nothere.example. All zones');
    assert.equal(await page.getAttribute('.view-box a', 'href'), '#/dns');
    await page.evaluate(() => { location.hash = '#/dns?zone=blog.example.org'; });
    await page.waitForSelector('table.records');
    assert.deepEqual(fx.sent('GET', '/api/dns/zone').map((r) => r.query.name), ['nothere.example', 'blog.example.org']);
    page.expectFailure('/api/dns/zone');
    await page.done();
  });

  test('deleting a zone needs the domain typed; the panel compares it', async () => {
    const replies = [{ status: 400, json: { ok: false, error: 'type the domain to confirm' } }, { ok: true }];
    fx.answer('POST /api/dns/zone/delete', () => replies.shift());
    const page = await open('#/dns?zone=blog.example.org', { dialogs: [false, 'blog', ' Blog.Example.org', true, ' blog.example.org'] });
    await page.waitForSelector('table.records');
    await page.click('text=Delete zone');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/dns/zone/delete').length, 0);
    assert.equal(page.dialogs[0][1], 'Delete the whole zone blog.example.org? This server stops answering for it at once.\n\nType the domain to confirm:');
    // Another name leaves OK disabled; the domain in another case passes, as on the server.
    await page.click('text=Delete zone');
    await until(() => page.unmatched.length === 1);
    await page.dialogsClosed();
    assert.equal(fx.sent('POST', '/api/dns/zone/delete').length, 0);
    await page.click('text=Delete zone');
    await until(() => page.dialogs.length === 4);
    assert.deepEqual(page.dialogs[3], ['alert', 'type the domain to confirm']);
    await page.click('text=Delete zone');
    await page.waitForFunction(() => location.hash === '#/dns');
    assert.deepEqual(page.unmatched, ['blog']);
    assert.deepEqual(fx.sent('POST', '/api/dns/zone/delete').map((r) => r.body),
      [{ zone: 'blog.example.org', confirm: ' Blog.Example.org' }, { zone: 'blog.example.org', confirm: ' blog.example.org' }]);
    page.expectFailure('/api/dns/zone/delete');
    await page.done();
  });
});

describe('files', () => {
  let dir;
  after(async () => { if (dir) await rm(dir, { recursive: true, force: true }); });

  test('without an account it points to hosting', async () => {
    const page = await open('#/files');
    await page.waitForFunction(() => (document.querySelector('.view-box')?.textContent ?? '') !== '');
    assert.equal(await page.textContent('.view-box'), 'Open the file manager from an account on the Hosting page.');
    assert.equal(await page.textContent('#title'), 'Files');
    await page.done();
  });

  test('listing: breadcrumb, entries, download links, empty and truncated folders', async () => {
    const page = await open('#/files?user=blog&path=/public_html/blog/');
    await page.waitForSelector('table.files');
    assert.equal(await page.textContent('#title'), 'Files · blog');
    assert.deepEqual(fx.sent('GET', '/api/files')[0].query, { user: 'blog', path: 'public_html/blog' });
    assert.equal(await page.textContent('nav.crumbs'), '/home/blog / public_html / blog');
    assert.deepEqual(await page.$$eval('nav.crumbs a', (a) => a.map((x) => x.getAttribute('href'))),
      ['#/files?user=blog&path=', '#/files?user=blog&path=public_html', '#/files?user=blog&path=public_html%2Fblog']);
    assert.deepEqual(await texts(page, 'table.files td.name'), ['img/', 'index.php', 'shared/ (link)', 'wp-config.php']);
    assert.deepEqual(await page.$$eval('table.files td.name a', (a) => a.map((x) => x.getAttribute('href'))), [
      '#/files?user=blog&path=public_html%2Fblog%2Fimg', '#/files?user=blog&path=public_html%2Fblog&edit=index.php',
      '#/files?user=blog&path=public_html%2Fblog%2Fshared', '#/files?user=blog&path=public_html%2Fblog&edit=wp-config.php']);
    assert.deepEqual(await page.$$eval('table.files tbody tr', (rows) => rows.map((r) => [r.cells[1].textContent, r.cells[3].textContent])),
      [['', '755'], ['1.5 KB', '644'], ['', '777'], ['3.0 MB', '600']]);
    assert.deepEqual(await page.$$eval('table.files a:text("Download")', (a) => a.map((x) => x.getAttribute('href'))),
      ['/api/files/download?user=blog&path=public_html%2Fblog%2Findex.php', '/api/files/download?user=blog&path=public_html%2Fblog%2Fwp-config.php']);
    assert.equal(await page.$$eval('text=Showing the first 5000 entries.', (x) => x.length), 0);
    await shots(page, 'files');
    // At phone width: finger-sized actions with Delete set apart, and names
    // that fit kept whole.
    await page.setViewportSize(kWidths.phone);
    for (const name of ['img/', 'index.php', 'wp-config.php']) {
      const layout = await rowLayout(page, `table.files tbody tr:has(td.name a:text-is("${name}"))`);
      const shown = `${name} ${JSON.stringify(layout)}`;
      assert.equal(layout.nameLines, 1, shown);
      assert.ok(layout.heights.every((h) => h >= 32), shown);
      assert.ok(layout.gaps.at(-1) >= 8, shown);
    }
    await page.done();

    fx.answer('GET /api/files', { ok: true, entries: [], truncated: true });
    const empty = await open('#/files?user=blog');
    await empty.waitForSelector('.drop');
    assert.deepEqual(fx.sent('GET', '/api/files').at(-1).query, { user: 'blog', path: '' });
    assert.equal(await empty.textContent('nav.crumbs'), '/home/blog');
    const body = await empty.textContent('.drop');
    assert.ok(body.includes('This folder is empty.'));
    assert.ok(body.includes('Showing the first 5000 entries.'));
    await empty.done();

    fx.answer('GET /api/files', { status: 502, json: { ok: false, error: "no Kovodesk account named 'blog'" } });
    const refused = await open('#/files?user=blog');
    await refused.waitForSelector('.view-box p.error');
    assert.equal(await refused.textContent('.view-box p.error'), "no Kovodesk account named 'blog'");
    refused.expectFailure('/api/files');
    await refused.done();
  });

  test('new folder, rename and delete post joined paths; failures are alerts; the list reloads', async () => {
    fx.answer('POST /api/files/op', (r) => (r.body.op === 'rename'
      ? { status: 502, json: { ok: false, error: 'something with the new name exists' } } : { ok: true }));
    const page = await open('#/files?user=blog&path=public_html', { dialogs: [false, '   ', ' assets ', ' new.php ', true, false, true, true] });
    await page.waitForSelector('table.files');
    const lists = () => fx.sent('GET', '/api/files').length;
    await page.click('text=New folder');
    await page.click('text=New folder');
    await page.waitForTimeout(100);
    assert.equal(fx.sent('POST', '/api/files/op').length, 0);
    let before = lists();
    await page.click('text=New folder');
    await until(() => lists() === before + 1);
    before = lists();
    await page.click('table.files tbody tr:nth-child(2) >> text=Rename');
    await until(() => lists() === before + 1);
    await page.waitForSelector('table.files');
    await page.click('table.files tbody tr:nth-child(1) >> text=Delete');
    await page.waitForTimeout(100);
    before = lists();
    await page.click('table.files tbody tr:nth-child(1) >> text=Delete');
    await until(() => lists() === before + 1);
    await page.waitForSelector('table.files');
    await page.click('table.files tbody tr:nth-child(4) >> text=Delete');
    await until(() => fx.sent('POST', '/api/files/op').length === 4);
    assert.deepEqual(fx.sent('POST', '/api/files/op').map((r) => r.body), [
      { username: 'blog', op: 'mkdir', path: 'public_html/assets' },
      { username: 'blog', op: 'rename', path: 'public_html/index.php', to: 'public_html/new.php' },
      { username: 'blog', op: 'delete', path: 'public_html/img' },
      { username: 'blog', op: 'delete', path: 'public_html/wp-config.php' },
    ]);
    assert.deepEqual(page.dialogs.map((d) => d[1]), ['New folder name:', 'New folder name:', 'New folder name:', 'Rename index.php to:',
      'something with the new name exists', 'Delete the folder img and everything in it?', 'Delete the folder img and everything in it?', 'Delete wp-config.php?']);
    page.expectFailure('/api/files/op');
    await page.done();
  });

  test('a new file opens in the editor; Save and Ctrl+S write it', async () => {
    let content = '';
    fx.answer('POST /api/files/op', (r) => {
      if (r.body.op === 'write') {
        if (r.body.content === 'fail') return { status: 502, json: { ok: false, error: 'could not write' } };
        content = r.body.content;
        return { ok: true, size: content.length };
      }
      if (r.body.op === 'read') return r.body.path.endsWith('photo.jpg') ? { status: 502, json: { ok: false, error: 'not a text file; download it instead' } } : { ok: true, content };
      return { ok: true };
    });
    const page = await open('#/files?user=blog&path=public_html', { dialogs: ['hello.php'] });
    await page.waitForSelector('table.files');
    await page.click('text=New file');
    await page.waitForFunction(() => location.hash === '#/files?user=blog&path=public_html&edit=hello.php');
    await page.waitForSelector('.editor textarea');
    assert.deepEqual(fx.sent('POST', '/api/files/op').map((r) => r.body), [
      { username: 'blog', op: 'write', path: 'public_html/hello.php', content: '' },
      { username: 'blog', op: 'read', path: 'public_html/hello.php' }]);
    assert.equal(await page.textContent('.editor h2'), 'public_html/hello.php');
    // Shown as it is: a path's case matters.
    assert.equal(await page.innerText('.editor h2'), 'public_html/hello.php');
    assert.equal(await page.getAttribute('.editor a', 'href'), '#/files?user=blog&path=public_html');
    await page.fill('.editor textarea', '<?php echo "hi";');
    await page.click('.editor >> text=Save');
    await page.waitForFunction(() => document.querySelector('.editor .status').textContent.startsWith('Saved '));
    assert.equal(content, '<?php echo "hi";');
    await page.fill('.editor textarea', 'fail');
    await page.press('.editor textarea', 'Control+s');
    await page.waitForSelector('.editor .status.error');
    assert.equal(await page.textContent('.editor .status'), 'could not write');
    await page.fill('.editor textarea', 'second');
    await page.press('.editor textarea', 'Control+s');
    await page.waitForFunction(() => !document.querySelector('.editor .status.error'));
    assert.equal(content, 'second');
    await shots(page, 'files-editor');
    await page.evaluate(() => { location.hash = '#/files?user=blog&path=public_html&edit=photo.jpg'; });
    await page.waitForSelector('.view-box p.error');
    assert.equal(await page.textContent('.view-box p.error'), 'not a text file; download it instead');
    page.expectFailure('/api/files/op');
    await page.done();
  });

  test('closing the editor with unsaved changes asks first', async () => {
    let content = '<?php\n';
    fx.answer('POST /api/files/op', (r) => {
      if (r.body.op === 'read') return { ok: true, content };
      if (r.body.content === 'fail') return { status: 502, json: { ok: false, error: 'could not write' } };
      content = r.body.content;
      return { ok: true, size: content.length };
    });
    const editing = '#/files?user=blog&path=public_html&edit=index.php';
    const listed = '#/files?user=blog&path=public_html';
    const page = await open(editing, { dialogs: [false, false, false, true] });
    const hash = () => page.evaluate(() => location.hash);
    const edit = async () => {
      await page.evaluate((h) => { location.hash = h; }, editing);
      await page.waitForSelector('.editor textarea');
    };
    await page.waitForSelector('.editor textarea');
    await page.click('.editor a:text-is("Close")');
    await page.waitForSelector('table.files');
    assert.equal(await hash(), listed);

    // Changed: Close and the folder links ask; Cancel keeps the text.
    await edit();
    await page.fill('.editor textarea', 'changed');
    await page.click('.editor a:text-is("Close")');
    await until(() => page.dialogs.length === 1);
    await page.dialogsClosed();
    await page.click('nav.crumbs a:text-is("public_html")');
    await until(() => page.dialogs.length === 2);
    await page.dialogsClosed();
    assert.equal(await hash(), editing);
    assert.equal(await page.inputValue('.editor textarea'), 'changed');
    // A failed save leaves the changes unsaved.
    await page.fill('.editor textarea', 'fail');
    await page.click('.editor >> text=Save');
    await page.waitForSelector('.editor .status.error');
    await page.click('.editor a:text-is("Close")');
    await until(() => page.dialogs.length === 3);
    await page.dialogsClosed();
    assert.equal(await hash(), editing);
    // Saved: Close goes without a question.
    await page.fill('.editor textarea', 'kept');
    await page.press('.editor textarea', 'Control+s');
    await page.waitForFunction(() => document.querySelector('.editor .status').textContent.startsWith('Saved '));
    await page.click('.editor a:text-is("Close")');
    await page.waitForSelector('table.files');
    assert.equal(page.dialogs.length, 3);

    // OK throws the changes away and goes where the link points.
    await edit();
    assert.equal(await page.inputValue('.editor textarea'), 'kept');
    await page.fill('.editor textarea', 'thrown away');
    await page.click('.editor a:text-is("Close")');
    await page.waitForSelector('table.files');
    assert.equal(await hash(), listed);
    assert.deepEqual(page.dialogs, Array(4).fill(['confirm', 'Discard the unsaved changes?']));
    assert.deepEqual(fx.sent('POST', '/api/files/op').filter((r) => r.body.op === 'write').map((r) => r.body.content), ['fail', 'kept']);
    assert.equal(content, 'kept');
    page.expectFailure('/api/files/op');
    await page.done();
  });

  test('leaving unsaved changes by the side navigation, Back, a reload or sign-out asks; Cancel keeps the page', async () => {
    fx.answer('POST /api/files/op', { ok: true, content: '<?php\n' });
    fx.answer('GET /api/hosting', structuredClone(data.hosting));
    fx.answer('GET /api/hosting/quota', data.quota.off);
    const listed = '#/files?user=blog&path=public_html';
    const editing = `${listed}&edit=index.php`;
    const page = await open(listed, { dialogs: null });
    const box = openDialog(page);
    const where = () => page.evaluate(() => [location.hash, document.getElementById('title').textContent,
      document.querySelector('.editor textarea')?.value ?? null]);
    const kept = [editing, 'Files · blog', 'changed'];
    // Answers the question that must be open, asked while the page stays
    // where it is; with Cancel it stays there.
    const answer = async (ok, shot, text = 'changed') => {
      await box.waitFor();
      assert.equal(await box.locator('.dialog-text').textContent(), 'Discard the unsaved changes?');
      assert.deepEqual(await where(), [editing, 'Files · blog', text], 'while asking');
      if (shot) await shots(page, shot, null, { fullPage: false });
      await box.locator(`button[value=${ok ? 'ok' : 'cancel'}]`).click();
      await box.waitFor({ state: 'detached' });
    };
    await page.click('table.files a:text-is("index.php")');
    await page.waitForSelector('.editor textarea');
    await page.fill('.editor textarea', 'changed');

    await page.click('.nav a[data-view=hosting]');
    await answer(false, 'files-leave');
    await page.waitForTimeout(200);
    assert.deepEqual(await where(), kept, 'side navigation, Cancel');

    await page.evaluate(() => history.back());
    await answer(false);
    await page.waitForTimeout(200);
    assert.deepEqual(await where(), kept, 'Back, Cancel');

    await page.reload({ timeout: 2000 }).catch(() => {});
    await until(() => page.leaveQuestions === 1);
    await page.waitForTimeout(200);
    assert.deepEqual(await where(), kept, 'reload, stay');

    await page.click('#signout');
    await answer(false);
    await page.waitForTimeout(200);
    assert.deepEqual([await where(), fx.sent('POST', '/api/logout').length], [kept, 0], 'sign out, Cancel');

    // OK goes on: Back to the folder, Forward to the file, now unchanged, and
    // nothing is asked again.
    await page.evaluate(() => history.back());
    await answer(true);
    await page.waitForSelector('table.files');
    assert.equal(await page.evaluate(() => location.hash), listed);
    await page.evaluate(() => history.forward());
    await page.waitForSelector('.editor textarea');
    await page.fill('.editor textarea', 'changed again');
    await page.click('.nav a[data-view=hosting]');
    await answer(true, null, 'changed again');
    await page.waitForSelector('li.account');
    assert.equal(await page.evaluate(() => location.hash), '#/hosting');
    await page.evaluate(() => history.back());
    await page.waitForSelector('.editor textarea');
    await page.click('.nav a[data-view=dns]');
    await page.waitForSelector('.zones');
    assert.equal(page.leaveQuestions, 1);
    assert.deepEqual(fx.sent('POST', '/api/files/op').filter((r) => r.body.op === 'write'), []);
    await page.done();
  });

  test('uploads go one by one, skip files over 256 MiB, stop at a refusal and say what was done', async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'kovo-upload-'));
    const made = {};
    for (const [name, size] of [['a.txt', 0], ['exact.bin', 268435456], ['over.bin', 268435457], ['c.txt', 0], ['refused.txt', 0], ['never.txt', 0]]) {
      made[name] = path.join(dir, name);
      await writeFile(made[name], size ? '' : `content of ${name}`);
      if (size) await truncate(made[name], size);
    }
    fx.answer('POST /api/files/upload', (r) => (r.query.path.endsWith('refused.txt')
      ? { status: 502, json: { ok: false, error: 'the upload is missing or too big' } } : { ok: true, size: r.size }));
    const page = await open('#/files?user=blog&path=public_html');
    await page.waitForSelector('table.files');
    const lists = fx.sent('GET', '/api/files').length;
    await page.setInputFiles('.drop input[type=file]', [made['a.txt'], made['exact.bin'], made['over.bin'], made['c.txt']]);
    await until(() => fx.sent('GET', '/api/files').length === lists + 1);
    await page.waitForFunction(() => document.querySelector('.drop .status').textContent
      === 'Uploaded 3 of 4 files. over.bin is over 256 MB; use SFTP for big files.');
    const sent = fx.sent('POST', '/api/files/upload');
    assert.deepEqual(sent.map((r) => [r.query.user, r.query.path, r.size, r.headers['content-type'], r.headers['x-kovo']]), [
      ['blog', 'public_html/a.txt', 16, 'application/octet-stream', '1'],
      ['blog', 'public_html/exact.bin', 268435456, 'application/octet-stream', '1'],
      ['blog', 'public_html/c.txt', 16, 'application/octet-stream', '1']]);
    assert.equal(sent[0].raw.toString(), 'content of a.txt');

    // Dropped files: the second is refused, so the third is never sent.
    await page.waitForSelector('table.files');
    await page.evaluate(() => {
      const card = document.querySelector('.drop');
      const dt = new DataTransfer();
      for (const name of ['c.txt', 'refused.txt', 'never.txt']) dt.items.add(new File([`content of ${name}`], name));
      card.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      window.outlined = card.classList.contains('over');
      card.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.evaluate(() => window.outlined), true);
    await page.waitForFunction(() => document.querySelector('.drop .status').textContent
      === 'Uploaded 1 of 3 files. refused.txt: the upload is missing or too big');
    assert.deepEqual(fx.sent('POST', '/api/files/upload').slice(3).map((r) => r.query.path), ['public_html/c.txt', 'public_html/refused.txt']);
    assert.equal(await page.$eval('.drop', (c) => c.classList.contains('over')), false);

    // Done: the file's name, or how many went.
    for (const [names, said] of [[['a.txt'], 'Uploaded a.txt.'], [['a.txt', 'c.txt'], 'Uploaded 2 files.']]) {
      const before = fx.sent('GET', '/api/files').length;
      await page.setInputFiles('.drop input[type=file]', names.map((n) => made[n]));
      await until(() => fx.sent('GET', '/api/files').length === before + 1);
      await page.waitForFunction((t) => document.querySelector('.drop .status').textContent === t, said);
    }
    page.expectFailure('/api/files/upload');
    await page.done();
  });
});

// How the pages lay out at phone and desktop width: row actions as
// finger-sized targets with Delete set apart, names whole where they fit.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as data from './data.mjs';
import { kWidths, rowLayout, shots, textLines, texts, usePanel } from './harness.mjs';

// Beside the long name, one short enough for a phone's name column.
const zone = {
  ...data.zone,
  records: [...data.zone.records, { id: 6, name: 'webmail.blog.example.org', type: 'CNAME', content: 'blog.example.org', ttl: 300 }],
};

// Beside the IPv4 range, an IPv6 one too long for a phone's column.
const security = structuredClone(data.security);
security.firewall.rules.push({ number: 7, to: '443/tcp', action: 'ALLOW IN', from: '2001:db8:85a3:8d3::/64', ssh: false });

let fx;
const panel = usePanel({
  ready: (env) => ({ fx } = env),
  answers: () => ({
    'GET /api/hosting': structuredClone(data.hosting),
    'GET /api/hosting/quota': data.quota.off,
    'POST /api/hosting/keys': { ok: true, keys: '' },
    'GET /api/dns': data.dns,
    'GET /api/dns/zone': zone,
    'GET /api/security': security,
    'GET /api/updates': data.updates,
    'GET /api/sites': data.sites,
    'GET /api/google': data.googleStates.connected,
    'GET /api/search': data.search,
    'GET /api/visitors': data.visitors,
  }),
});

async function open(hash, viewport, ready) {
  const page = await panel(hash, { viewport });
  await page.waitForSelector(ready);
  return page;
}

// Every action at least 32 px high, and the last one (Delete) at least 8 px
// below the one before it; the row's name on one line unless `name` is false.
function assertTargets(layout, what, name = true) {
  const shown = `${what} ${JSON.stringify(layout)}`;
  if (name) assert.equal(layout.nameLines, 1, shown);
  assert.ok(layout.heights.length > 0, shown);
  assert.ok(layout.heights.every((h) => h >= 32), shown);
  if (layout.gaps.length) assert.ok(layout.gaps.at(-1) >= 8, shown);
}

test('phone width: row actions are finger-sized, Delete apart; one line of them on a desktop', async () => {
  const accounts = data.hosting.accounts.length;
  let page = await open('#/hosting', kWidths.phone, 'li.account');
  for (let n = 1; n <= accounts; n += 1) {
    const row = `li.account:nth-child(${n})`;
    assert.equal((await texts(page, `${row} > .actions > *`)).at(-1), 'Delete');
    assertTargets(await rowLayout(page, row, { name: 'a.domain', actions: '> .actions > *' }), row);
  }
  await page.click('li.account:nth-child(1) button:text-is("Manage")');
  await page.waitForSelector('.logins li');
  assertTargets(await rowLayout(page, '.logins li:nth-child(1)', { name: 'span', actions: '> .link' }), 'login');
  await page.done();

  page = await open('#/hosting', kWidths.desktop, 'li.account');
  for (let n = 1; n <= accounts; n += 1) {
    const layout = await rowLayout(page, `li.account:nth-child(${n})`, { name: 'a.domain', actions: '> .actions > *' });
    assert.ok(layout.gaps.every((g) => g < 0), JSON.stringify(layout));
  }
  await page.done();

  page = await open('#/dns?zone=blog.example.org', kWidths.phone, 'table.records .actions');
  const editable = await page.$$eval('table.records tbody tr', (rows) => rows.map((r) => !!r.querySelector('.actions')));
  assert.deepEqual(editable, [false, true, true, true, true, true]);
  for (let n = 2; n <= editable.length; n += 1) {
    const row = `table.records tbody tr:nth-child(${n})`;
    assert.deepEqual(await texts(page, `${row} .actions > *`), ['Edit', 'Delete']);
    assertTargets(await rowLayout(page, row), row, false);
  }
  await page.done();

  page = await open('#/security', kWidths.phone, 'table.rules');
  for (let n = 2; n <= security.firewall.rules.length; n += 1)
    assertTargets(await rowLayout(page, `table.rules tbody tr:nth-child(${n})`, { actions: 'td > .link' }), `rule ${n}`, false);
  for (const n of [1, 2])
    assertTargets(await rowLayout(page, `.jail .svc li:nth-child(${n})`, { actions: '> .link' }), `ban ${n}`, false);
  await page.done();
});

// The names of `selector` that take one line, in a page that nowhere has to
// be scrolled sideways.
async function whole(page, selector) {
  const wide = await page.$$eval('html, .scroll', (boxes) => boxes.filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.className));
  assert.deepEqual(wide, [], 'scrolls sideways');
  const [names, lines] = [await texts(page, selector), await textLines(page, selector)];
  return names.filter((_, i) => lines[i] === 1);
}

test('the firewall table keeps every column in its card at every width, long rules too', async () => {
  // Rules as ufw lists them: IPv6 twins, a port range, a comment after the source.
  const long = structuredClone(data.security);
  long.firewall.rules = [
    ['22/tcp', 'ALLOW IN', 'Anywhere', true], ['80/tcp', 'ALLOW IN', 'Anywhere'],
    ['51820/udp', 'ALLOW IN', 'Anywhere                   # wire guard'], ['2222/tcp', 'LIMIT IN', 'Anywhere', true],
    ['5432/tcp', 'ALLOW IN', '203.0.113.0/24'], ['80/tcp (v6)', 'ALLOW IN', 'Anywhere (v6)'],
    ['51820/udp (v6)', 'ALLOW IN', 'Anywhere (v6)              # wire guard'], ['8080', 'REJECT IN', '2001:db8::/32'],
    ['60000:61000/udp (v6)', 'ALLOW IN', 'Anywhere (v6)'], ['Apache Full (v6)', 'DENY OUT', '2001:db8:85a3:8d3:1319:8a2e:370:7348'],
    ['2001:db8:ffff:1234:5678:9abc:def0:4321 60000:61000/tcp on eth0', 'ALLOW IN', '2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff 60000:61000/tcp # widest both'],
    ['198.51.100.200 8443/tcp on eth1', 'ALLOW FWD', '203.0.113.0/24 on eth0'],
  ].map(([to, action, from, ssh], i) => ({ number: i + 1, to, action, from, ssh: !!ssh }));
  fx.answer('GET /api/security', long);
  // Phones, just past the phone layout, a small and a usual desktop.
  const widths = [kWidths.phone, { width: 360, height: 740 }, { width: 730, height: 860 }, { width: 1024, height: 768 }, kWidths.desktop];
  for (const viewport of widths) {
    const page = await open('#/security', viewport, 'table.rules');
    const shown = await page.$eval('table.rules', (table) => {
      const box = table.parentElement.getBoundingClientRect();
      const cells = [...table.querySelectorAll('tbody td:last-child')];
      return {
        wide: [...document.querySelectorAll('html, .scroll')].filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.className),
        out: cells.filter((td) => td.getBoundingClientRect().right > box.right).map((td) => td.textContent),
        last: cells.map((td) => td.textContent),
        widths: `table ${Math.round(table.getBoundingClientRect().width)} px in ${Math.round(box.width)} px`,
      };
    });
    const what = `${viewport.width} px, ${shown.widths}`;
    assert.deepEqual(shown.wide, [], `${what}: scrolls sideways`);
    assert.deepEqual(shown.out, [], `${what}: cut off`);
    assert.deepEqual(shown.last, long.firewall.rules.map((r) => (r.ssh ? 'SSH · kept' : 'Delete')), what);
    // Usual ports still take one line.
    const lines = await textLines(page, 'table.rules tbody td:first-child');
    const usual = long.firewall.rules.map((r, i) => [r.to, i]).filter(([to]) => to.length <= 8);
    assert.deepEqual(usual.map(([to, i]) => [to, lines[i]]), usual.map(([to]) => [to, 1]), what);
    await page.done();
  }
  const page = await open('#/security', kWidths.desktop, 'table.rules');
  await shots(page, 'security-long-rules');
  await page.done();
});

test('names that fit stay on one line, at desktop and phone width', async () => {
  for (const [width, viewport] of Object.entries(kWidths)) {
    const phone = width === 'phone';
    let page = await open('#/dns?zone=blog.example.org', viewport, 'table.records tbody tr');
    // A phone has no room for the long name beside its value.
    assert.deepEqual(await whole(page, 'table.records tbody td:first-child'),
      ['@', '@', 'www', '@', ...(phone ? [] : ['elsewhere.example.net']), 'webmail'], width);
    await page.done();

    page = await open('#/security', viewport, 'table.rules');
    const rules = security.firewall.rules;
    assert.deepEqual(await whole(page, 'table.rules tbody td:nth-child(1)'), rules.map((r) => r.to), width);
    assert.deepEqual(await whole(page, 'table.rules tbody td:nth-child(3)'),
      rules.map((r) => r.from).filter((from) => !(phone && from.includes('::'))), width);
    await page.done();

    page = await open('#/search', viewport, '.rank');
    // A phone's cards are too narrow for the queries, which wrap between words.
    assert.deepEqual(await whole(page, '.rank td.name'),
      [...(phone ? [] : ['coffee roasting at home', '<i>green beans</i>']), '/blog/roasting', '🇩🇪 Germany', 'Mobile', 'Unknown'], width);
    await page.done();
  }
});

// Where each word of the cells of `selector` lies: for every word (split
// after blanks, dots and colons) the lines it takes and whether it fits
// its cell at all.
function wordLines(page, selector) {
  return page.$$eval(selector, (cells) => cells.map((cell) => {
    const chars = [];
    const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let text = walk.nextNode(); text; text = walk.nextNode()) {
      for (let i = 0; i < text.data.length; i += 1) {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const box = range.getBoundingClientRect();
        chars.push({ c: text.data[i], top: Math.round(box.top), width: box.width });
      }
    }
    const style = getComputedStyle(cell);
    const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const words = [];
    let word = null;
    for (const ch of chars) {
      if (ch.c === ' ') { word = null; continue; }
      if (!word) words.push(word = { text: '', tops: new Set(), width: 0 });
      word.text += ch.c;
      word.tops.add(ch.top);
      word.width += ch.width;
      if (ch.c === '.' || ch.c === ':') word = null;
    }
    return words.map((w) => ({ text: w.text, lines: w.tops.size, fits: w.width <= room }));
  }));
}

test('a small phone breaks a record between its words, and the name column takes what its names need', async () => {
  const small = { width: 360, height: 780 };
  const names = {
    ...data.zone,
    records: [
      data.zone.records[0],
      { id: 2, name: 'blog.example.org', type: 'NS', content: 'ns1.brc1.test.', ttl: 3600 },
      { id: 3, name: 'blog.example.org', type: 'NS', content: 'ns2.brc1.test.', ttl: 3600 },
      { id: 4, name: 'blog.example.org', type: 'AAAA', content: '2001:db8:ffff:1234:5678:9abc:def0:4321', ttl: 3600 },
      { id: 5, name: 'mail.blog.example.org', type: 'MX', content: '10 mail.blog.example.org.', ttl: 3600 },
      { id: 6, name: 'blog.example.org', type: 'TXT', content: `"v=DKIM1; k=rsa; p=${'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A'.repeat(3)}"`, ttl: 3600 },
    ],
  };
  fx.answer('GET /api/dns/zone', names);
  const page = await open('#/dns?zone=blog.example.org', small, 'table.records tbody tr');
  if (process.env.SHOT_FIRST) await shots(page, 'dns-small-phone-before', null, { widths: { small: small } });
  const wide = await page.$$eval('html, .scroll', (boxes) => boxes.filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.className));
  assert.deepEqual(wide, [], 'scrolls sideways');
  // A word breaks inside only when it is wider than its cell (the key).
  const broken = (await wordLines(page, 'table.records tbody td.value')).flat().filter((w) => w.lines > 1 && w.fits);
  assert.deepEqual(broken, []);
  assert.ok((await wordLines(page, 'table.records tbody tr:last-child td.value')).flat().some((w) => w.lines > 1));
  // The column is as wide as its head or "mail", its widest name, need; no
  // fixed share.
  const [column, name] = await page.$eval('table.records', (t) => {
    const width = (cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      return range.getBoundingClientRect().width;
    };
    return [t.rows[0].cells[0].getBoundingClientRect().width, Math.max(width(t.rows[0].cells[0]), width(t.tBodies[0].rows[4].cells[0]))];
  });
  assert.ok(column <= name + 5, `name column ${column} px for names of ${name} px`);
  assert.deepEqual(await whole(page, 'table.records tbody td:first-child'), ['@', '@', '@', '@', 'mail', '@']);
  await shots(page, 'dns-small-phone', null, { widths: { small: small } });
  await page.done();
});

// Where each of `words` of the cell of `selector` lies: the lines it takes.
function linesOf(page, selector, words) {
  return page.$eval(selector, (cell, words) => {
    const text = cell.textContent;
    return words.map((word) => {
      const at = text.indexOf(word);
      const tops = new Set();
      let seen = 0;
      const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode()) {
        for (let i = 0; i < node.data.length; i += 1, seen += 1) {
          if (seen < at || seen >= at + word.length) continue;
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          tops.add(Math.round(range.getBoundingClientRect().top));
        }
      }
      return at < 0 ? 0 : tops.size;
    });
  }, words);
}

test('a small phone keeps a value room for its usual words beside a name: the serial and each label whole', async () => {
  const small = { width: 360, height: 780 };
  // Beside a name of ten letters and a dot.
  fx.answer('GET /api/dns/zone', data.zone);
  for (const role of ['maintainer', 'customer']) {
    const page = await panel('#/dns?zone=blog.example.org', { viewport: small, role });
    await page.waitForSelector('table.records tbody tr');
    const wide = await page.$$eval('html, .scroll', (boxes) => boxes.filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.className));
    assert.deepEqual(wide, [], `${role}: scrolls sideways`);
    const words = ['ns1.', 'example.', 'hostmaster.', '2025120601', '604800'];
    assert.deepEqual(await linesOf(page, 'table.records tbody tr:first-child td.value', words), words.map(() => 1), role);
    if (role === 'customer') await shots(page, 'dns-small-phone-long-name', null, { widths: { small } });
    await page.done();
  }
});

test("a backup's accounts break between the labels of their domains on a phone", async () => {
  fx.answer('GET /api/backups', data.backups);
  for (const viewport of [kWidths.phone, { width: 360, height: 780 }]) {
    const page = await open('#/backups', viewport, 'details.backup tbody tr');
    const broken = (await wordLines(page, 'details.backup:first-of-type tbody td:first-child')).flat().filter((w) => w.lines > 1 && w.fits);
    assert.deepEqual(broken, [], `${viewport.width} px`);
    await page.done();
  }
});

const kThreeWidths = { desktop: kWidths.desktop, phone: kWidths.phone, small: { width: 360, height: 780 } };

test('at every width a DNS value breaks between the labels of its names, never at a hyphen of one that fits', async () => {
  const hyphens = {
    ...data.zone,
    records: [...data.zone.records.slice(0, 4),
      { id: 7, name: 'blog.example.org', type: 'TXT', content: '"v=spf1 include:_spf.outbound-mail-relay.example.net include:an-unusually-long-label-for-a-phone.customer-mail.example.com ip4:203.0.113.0/24 -all"', ttl: 3600 },
      { id: 8, name: 'shop.blog.example.org', type: 'CNAME', content: 'the-shop-of-blog-example-hosted-elsewhere.storefront-provider.example.net.', ttl: 300 }],
  };
  fx.answer('GET /api/dns/zone', hyphens);
  for (const [width, viewport] of Object.entries(kThreeWidths)) {
    const page = await open('#/dns?zone=blog.example.org', viewport, 'table.records tbody tr');
    const broken = (await wordLines(page, 'table.records tbody td.value')).flat().filter((w) => w.lines > 1 && w.fits);
    assert.deepEqual(broken, [], width);
    if (width === 'desktop') await shots(page, 'dns-hyphens', null, { widths: kThreeWidths });
    await page.done();
  }
});

test('the site picker of Visitors and Search shows a long domain whole on a phone', async () => {
  const long = { sites: [{ id: 1, name: 'the-longest-name-a-customer-chose.example.com' }, ...data.sites.sites.slice(1)] };
  fx.answer('GET /api/sites', long);
  for (const hash of ['#/visitors', '#/search']) {
    for (const [width, viewport] of Object.entries(kThreeWidths)) {
      const page = await open(hash, viewport, 'select[aria-label=Site]');
      // The name shown is the whole name, in the page's width, and the list
      // lies over all of it.
      const shown = await page.$eval('select[aria-label=Site]', (s) => {
        const box = s.parentElement.getBoundingClientRect();
        const list = s.getBoundingClientRect();
        return {
          name: s.parentElement.textContent.startsWith(s.parentElement.querySelector('.picked')?.textContent),
          picked: s.parentElement.querySelector('.picked')?.textContent,
          inside: box.right <= document.documentElement.clientWidth && document.documentElement.scrollWidth <= document.documentElement.clientWidth,
          covered: list.left <= box.left && list.right >= box.right && list.top <= box.top && list.bottom >= box.bottom,
        };
      });
      assert.deepEqual(shown, { name: true, picked: long.sites[0].name, inside: true, covered: true }, `${hash} ${width}`);
      if (width === 'desktop') await shots(page, `site-picker-${hash.slice(2)}`, null, { widths: kThreeWidths, fullPage: false });
      await page.done();
    }
  }
});

test("a new account's card keeps the site path and the password whole on a small phone", async () => {
  fx.answer('POST /api/hosting/create', { ok: true, username: 'longaccountname1', domain: 'longaccountname1.example', dbPassword: 'Zx9_-pqRsTuvWxyZ01234567', dns: 'created' });
  for (const [width, viewport] of Object.entries(kThreeWidths)) {
    const page = await open('#/hosting', viewport, 'li.account');
    await page.click('text=New account');
    await page.fill('input[name=domain]', 'longaccountname1.example');
    await page.click('text=Create account');
    await page.waitForSelector('.credentials');
    const words = await wordLines(page, '.credentials dd');
    // The path breaks, if at all, only after a slash; the password never.
    const path = await page.$eval('.credentials dd', (dd) => {
      const range = document.createRange();
      const tops = [];
      const text = dd.textContent;
      const walk = document.createTreeWalker(dd, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        for (let i = 0; i < t.data.length; i += 1) {
          range.setStart(t, i);
          range.setEnd(t, i + 1);
          tops.push(Math.round(range.getBoundingClientRect().top));
        }
      }
      return [...text].filter((c, i) => i > 0 && tops[i] !== tops[i - 1]).map((c, i) => text[text.indexOf(c) - 1]);
    });
    assert.ok(path.every((c) => c === '/'), `${width}: ${JSON.stringify(path)}`);
    assert.deepEqual(await textLines(page, '.credentials code.secret'), [1], width);
    assert.ok(words.length > 0);
    if (width === 'desktop') await shots(page, 'hosting-credentials', null, { widths: kThreeWidths });
    await page.done();
  }
});

test('a firewall range breaks, if at all, before its prefix length, never inside it', async () => {
  for (const [width, viewport] of Object.entries(kThreeWidths)) {
    const page = await open('#/security', viewport, 'table.rules');
    const lines = await page.$$eval('table.rules tbody td:nth-child(3)', (cells) => cells.map((cell) => {
      const text = cell.textContent;
      const at = text.indexOf('/');
      if (at < 0) return null;
      const range = document.createRange();
      const tops = new Set();
      const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      let seen = 0;
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        for (let i = 0; i < t.data.length; i += 1, seen += 1) {
          if (seen < at) continue;
          range.setStart(t, i);
          range.setEnd(t, i + 1);
          tops.add(Math.round(range.getBoundingClientRect().top));
        }
      }
      return [text.slice(at), tops.size];
    }));
    assert.deepEqual(lines.filter(Boolean).filter(([, n]) => n > 1), [], width);
    if (width === 'desktop') await shots(page, 'security-ranges', null, { widths: kThreeWidths });
    await page.done();
  }
});

test("a rule's port range stays whole at every width, and its comment stands apart from its source", async () => {
  const ranges = structuredClone(data.security);
  ranges.firewall.rules = [
    ['60000:61000/udp (v6)', 'ALLOW IN', 'Anywhere (v6)'],
    ['2001:db8:ffff:1234:5678:9abc:def0:4321 60000:61000/tcp on eth0', 'ALLOW IN', '2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff 60000:61000/tcp'],
    ['6000:6007,6010:6020/tcp', 'ALLOW IN', '198.51.100.0/24', 'game servers'],
    ['51820/udp', 'ALLOW IN', 'Anywhere', 'wire guard'],
  ].map(([to, action, from, comment], i) => ({ number: i + 1, to, action, from, ssh: false, ...(comment ? { comment } : {}) }));
  fx.answer('GET /api/security', ranges);
  for (const [width, viewport] of Object.entries(kThreeWidths)) {
    const page = await open('#/security', viewport, 'table.rules');
    // The lines each port range of a cell takes.
    const split = await page.$$eval('table.rules tbody td:is(:nth-child(1), :nth-child(3))', (cells) => cells.flatMap((cell) => {
      const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      const chars = [];
      for (let t = walk.nextNode(); t; t = walk.nextNode()) for (let i = 0; i < t.data.length; i += 1) chars.push([t, i]);
      const text = chars.map(([t, i]) => t.data[i]).join('');
      const range = document.createRange();
      const style = getComputedStyle(cell);
      const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return [...text.matchAll(/(?<![\w:])\d+:\d+(?![\w:])/g)].map((m) => {
        const tops = new Set();
        let wide = 0;
        for (let i = m.index; i < m.index + m[0].length; i += 1) {
          range.setStart(...chars[i]);
          range.setEnd(chars[i][0], chars[i][1] + 1);
          const box = range.getBoundingClientRect();
          tops.add(Math.round(box.top));
          wide += box.width;
        }
        return [m[0], tops.size, wide <= room];
      });
    }));
    // A range breaks inside only when it is wider than its column.
    assert.deepEqual(split.filter(([, n, fits]) => n > 1 && fits), [], width);
    assert.deepEqual(await texts(page, 'table.rules tbody td:nth-child(3)'),
      ['Anywhere (v6)', '2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff 60000:61000/tcp', '198.51.100.0/24', 'Anywhere']);
    assert.deepEqual(await texts(page, 'table.rules tbody td:first-child .comment'), ['game servers', 'wire guard']);
    if (width === 'desktop') await shots(page, 'security-port-ranges', null, { widths: kThreeWidths });
    await page.done();
  }
});


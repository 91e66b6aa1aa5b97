// Debian's Chromium driven by playwright-core; every page fails its test on a
// console error, an uncaught exception, a Content-Security-Policy violation
// or a native dialog (the panel asks through its own, dialog.js).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';
import { now } from './data.mjs';
import { startFixture } from './fixture.mjs';

// The screenshots are for a person to look at: taken only into the folder
// KOVO_SHOTS names (the developer sets it).
const kShots = process.env.KOVO_SHOTS ? path.resolve(process.env.KOVO_SHOTS) : '';
const kClockLeadMs = 3600 * 1000;

export const kWidths = { desktop: { width: 1280, height: 860 }, phone: { width: 390, height: 844 } };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.KOVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A page with its problems collected; `done()` asserts there were none.
// The panel's dialogs are recorded in `page.dialogs` as [kind, text] when
// they open and answered in turn from `dialogs` by clicking them as a person
// would (true: OK, false: Cancel, a text: typed, then OK; OK when the list has
// run out). A text that leaves a typed confirmation's OK disabled goes to
// `page.unmatched` and the dialog is cancelled. `page.dialogsClosed()`
// resolves once every dialog shown so far is answered and gone. With
// `dialogs: null` the test answers them itself.
// With `clock` (milliseconds) the page's time stands still at that instant
// and moves only by page.clock.runFor.
export async function openPage(browser, { viewport = kWidths.desktop, colorScheme = 'light', permissions, dialogs = [], clock } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads: true, locale: 'en-US', timezoneId: 'UTC' });
  if (permissions) await context.grantPermissions(permissions);
  const page = await context.newPage();
  if (clock) {
    // The installed clock runs until paused, and a pause never goes back:
    // an hour ahead of it holds however slowly the two calls come.
    await page.clock.install({ time: clock - kClockLeadMs });
    await page.clock.pauseAt(clock);
  }
  const problems = [];
  // The one native dialog a page may raise is the browser's own question
  // before a reload or close drops unsaved work: it is counted in
  // `page.leaveQuestions` and answered with "stay".
  page.leaveQuestions = 0;
  page.on('dialog', async (d) => {
    if (d.type() === 'beforeunload') page.leaveQuestions += 1;
    else problems.push({ text: `native dialog: ${d.type()} ${d.message()}`, url: '' });
    await d.dismiss();
  });
  page.dialogs = [];
  page.unmatched = [];
  let answering = Promise.resolve();
  page.dialogsClosed = () => answering;
  if (dialogs) {
    await page.exposeFunction('kovoDialogShown', (label, kind, text) => {
      page.dialogs.push([kind, text]);
      const answer = dialogs.length ? dialogs.shift() : true;
      answering = answering.then(() => answerDialog(page, label, kind, answer))
        .catch((e) => problems.push({ text: `answering the dialog "${text}": ${e.message}`, url: '' }));
    });
    await page.addInitScript(() => {
      new MutationObserver((records) => {
        for (const r of records) {
          const d = r.target;
          if (d.localName === 'dialog' && d.open) {
            window.kovoDialogShown(d.getAttribute('aria-labelledby'), d.dataset.kind, d.querySelector('.dialog-text').textContent);
          }
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['open'] });
    });
  }
  page.on('console', (msg) => {
    if (msg.type() === 'error')
      problems.push({ text: `console: ${msg.text()} (${msg.location().url})`, url: msg.location().url });
  });
  page.on('pageerror', (err) => problems.push({ text: `exception: ${err.message}`, url: '' }));
  // A request the fixture has seen may not have been answered and read by
  // the page yet, and what the page does next (a timer, say) starts only
  // then: the page counts the answers it gets and the bodies it is reading.
  await page.addInitScript(() => {
    const answered = new Map();
    const reading = new Map();
    const add = (map, path, n) => map.set(path, (map.get(path) || 0) + n);
    const pathOf = (url) => new URL(url, location.href).pathname;
    const fetch = window.fetch;
    window.fetch = async function countedFetch(...args) {
      const res = await fetch.apply(this, args);
      add(answered, pathOf(res.url), 1);
      return res;
    };
    const json = Response.prototype.json;
    Response.prototype.json = async function countedJson() {
      const path = pathOf(this.url);
      add(reading, path, 1);
      try {
        return await json.call(this);
      } finally {
        add(reading, path, -1);
      }
    };
    window.kovoHandled = (path, count) => (answered.get(path) || 0) >= count && !reading.get(path);
  });
  // Resolves once the page has had `count` answers from `pathname`, read
  // those it reads and gone on from them (what follows in the same turn ran).
  page.handled = (pathname, count) => until(() => page.evaluate(([p, n]) => window.kovoHandled(p, n), [pathname, count]));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  // Requests a test answers with an error on purpose: the browser's own
  // "Failed to load resource" line for them is expected.
  const failing = [];
  page.expectFailure = (pathname) => failing.push(pathname);
  page.problems = problems;
  page.done = async () => {
    await answering;
    await page.waitForTimeout(50);
    await context.close();
    const left = problems.filter((p) => !(p.text.includes('Failed to load resource')
      && failing.some((f) => new URL(p.url || 'http://x/').pathname === f)));
    assert.deepEqual(left.map((p) => p.text), [], 'the page logged errors');
  };
  return page;
}

// Answers one open dialog as a person would and waits until it has gone (and
// the page has gone on from it).
async function answerDialog(page, label, kind, answer) {
  const box = page.locator(`dialog.dialog[aria-labelledby="${label}"]`);
  const ok = box.locator('button[value=ok]');
  const cancel = box.locator('button[value=cancel]');
  if (answer === false && kind !== 'alert') {
    await cancel.click();
  } else {
    if (kind === 'prompt' && typeof answer === 'string') await box.locator('input').fill(answer);
    if (await ok.isEnabled()) {
      await ok.click();
    } else {
      page.unmatched.push(answer);
      await cancel.click();
    }
  }
  await box.waitFor({ state: 'detached' });
}

// The open dialog of a page whose test answers dialogs itself.
export function openDialog(page) {
  return page.locator('dialog.dialog[open]');
}

// An end-to-end run of a script against the real panel: `steps` drives a
// fresh page (opened with `options`); the process exits with 0 when every
// step passed and the page logged no problem.
export async function endToEnd(steps, options) {
  const browser = await launch();
  let failed = false;
  try {
    const page = await openPage(browser, options);
    await steps(page);
    await page.done();
  } catch (e) {
    failed = true;
    console.error(e);
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

// The page laid out in both themes at both widths, or at `widths` (`ready`
// runs at each; a page that logs an error at one fails its test), with a
// screenshot of each into KOVO_SHOTS when set (of the window alone with
// `fullPage` false, as for an open dialog).
export async function shots(page, name, ready, { fullPage = true, widths = kWidths } = {}) {
  if (kShots) mkdirSync(kShots, { recursive: true });
  for (const [widthName, viewport] of Object.entries(widths)) {
    for (const theme of ['light', 'dark']) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme: theme });
      if (ready) await ready();
      if (kShots) {
        await page.waitForTimeout(120);
        // A long page under a loaded machine takes a while to capture.
        await page.screenshot({ path: path.join(kShots, `${name}-${widthName}-${theme}.png`), fullPage, timeout: 120000 });
      } else {
        // The page's resize observers (a chart drawn again) are called in
        // the same rendering step as a new one's first call, before it (a
        // stopped page clock holds animation frames, not this).
        await page.evaluate(() => new Promise((resolve) => {
          const o = new ResizeObserver(() => { o.disconnect(); resolve(); });
          o.observe(document.documentElement);
        }));
      }
    }
  }
  await page.setViewportSize(kWidths.desktop);
  await page.emulateMedia({ colorScheme: 'light' });
}

// Signed-in answers of /api/me for the two roles.
export function me(role, name = role === 'maintainer' ? 'admin' : 'shopowner') {
  return { user: { name, role }, version: '0.1' };
}

// One browser and one fixture server for a test file, handed to `ready`.
export function useBrowser(ready) {
  const env = {};
  before(async () => {
    env.browser = await launch();
    env.fx = await startFixture();
    ready(env);
  });
  after(async () => {
    await env.fx.close();
    await env.browser.close();
  });
  return env;
}

// The set-up of a test file of the views: one browser and one fixture server
// (handed to `ready`); before each test the fixture forgets the requests it
// saw and answers /api/me for a maintainer and each of `answers()`. Gives
// `open(hash, options)`, which opens a page (openPage's options over `page`)
// at that hash of the panel, with /api/me answering for `role`; with `clock`
// the page's time stands at data.now; `stored` is the text in local storage
// under `store` when the page first loads.
export function usePanel({ ready, answers = () => ({}), store, page: defaults = {} }) {
  const env = useBrowser(ready);
  beforeEach(() => {
    env.fx.requests.length = 0;
    env.fx.answer('GET /api/me', me('maintainer'));
    for (const [key, value] of Object.entries(answers())) env.fx.answer(key, value);
  });
  return async (hash, { role = 'maintainer', clock, stored, ...options } = {}) => {
    env.fx.answer('GET /api/me', me(role));
    const page = await openPage(env.browser, { ...defaults, ...options, clock: clock ? now * 1000 : undefined });
    if (stored !== undefined) {
      await page.addInitScript(([key, value]) => {
        if (!sessionStorage.getItem('seeded')) {
          localStorage.setItem(key, value);
          sessionStorage.setItem('seeded', '1');
        }
      }, [store, stored]);
    }
    await page.goto(`${env.fx.url}/${hash}`);
    return page;
  };
}

// The text of each node the selector finds.
export function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
}

// Signs in on the sign-in page as a person would and waits for the panel.
export async function signIn(page, user, password) {
  await page.fill('#username', user);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${new URL(page.url()).origin}/`);
}

// Types `text` over what a field holds, key by key as a person does: fill
// refuses text for a number field, while a browser takes the keys and keeps
// what it can read (Chromium drops the letters and leaves the field empty).
export async function typeOver(page, selector, text) {
  await page.click(selector);
  await page.keyboard.press('Control+A');
  await page.keyboard.type(text);
}

// Waits for a condition on the test's side (requests the fixture saw), or
// one the page answers (`check` may return a promise).
export async function until(check, ms = 20000) {
  for (let i = 0; i < ms / 50 && !(await check()); i += 1) await new Promise((r) => setTimeout(r, 50));
  assert.ok(await check(), 'condition not reached');
}

// The number of lines the text of each element matching `selector` takes
// (the tops of its text's line boxes; boxes without text are not counted).
export function textLines(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((node) => {
    const tops = new Set();
    const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walk.nextNode(); text; text = walk.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(text);
      for (const box of range.getClientRects()) if (box.width > 0) tops.add(Math.round(box.top));
    }
    return tops.size;
  }));
}

// How a row is laid out: the lines of its name and, for each action, its
// height and the space above it (negative beside the one before).
export async function rowLayout(page, row, { name = 'td.name a', actions = '.actions > *' } = {}) {
  const [nameLines] = await textLines(page, `${row} ${name}`);
  const boxes = await page.$$eval(`${row} ${actions}`, (nodes) => nodes.map((a) => {
    const b = a.getBoundingClientRect();
    return { top: b.top, bottom: b.bottom };
  }));
  return {
    nameLines,
    heights: boxes.map((b) => Math.round(b.bottom - b.top)),
    gaps: boxes.slice(1).map((b, i) => Math.round(b.top - boxes[i].bottom)),
  };
}

// Debian's Chromium driven by playwright-core; every page fails its test on a
// console error, an uncaught exception or a Content-Security-Policy violation.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { startFixture } from './fixture.mjs';

const kShots = process.env.KOVO_SHOTS || path.resolve('shots');

export const kWidths = { desktop: { width: 1280, height: 860 }, phone: { width: 390, height: 844 } };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.KOVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A page with its problems collected; `done()` asserts there were none.
// Its dialogs are recorded in `page.dialogs` and answered in turn from
// `dialogs` (true accepts, false dismisses, a text is typed into a prompt;
// accepted when the list has run out).
// With `clock` (milliseconds) the page's time stands still at that instant
// and moves only by page.clock.runFor.
export async function openPage(browser, { viewport = kWidths.desktop, colorScheme = 'light', permissions, dialogs = [], clock } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads: true, locale: 'en-US', timezoneId: 'UTC' });
  if (permissions) await context.grantPermissions(permissions);
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: clock - 1000 });
    await page.clock.pauseAt(clock);
  }
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push([d.type(), d.message()]);
    const answer = dialogs.length ? dialogs.shift() : true;
    if (answer === false) await d.dismiss();
    else await d.accept(typeof answer === 'string' ? answer : undefined);
  });
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error')
      problems.push({ text: `console: ${msg.text()} (${msg.location().url})`, url: msg.location().url });
  });
  page.on('pageerror', (err) => problems.push({ text: `exception: ${err.message}`, url: '' }));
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
    await page.waitForTimeout(50);
    await context.close();
    const left = problems.filter((p) => !(p.text.includes('Failed to load resource')
      && failing.some((f) => new URL(p.url || 'http://x/').pathname === f)));
    assert.deepEqual(left.map((p) => p.text), [], 'the page logged errors');
  };
  return page;
}

// An end-to-end run of a script against the real panel: `steps` drives a
// fresh page; the process exits with 0 when every step passed and the page
// logged no problem.
export async function endToEnd(steps) {
  const browser = await launch();
  let failed = false;
  try {
    const page = await openPage(browser);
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

// Screenshots of the page as it is, in both themes at both widths.
export async function shots(page, name, ready) {
  mkdirSync(kShots, { recursive: true });
  for (const [widthName, viewport] of Object.entries(kWidths)) {
    for (const theme of ['light', 'dark']) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme: theme });
      if (ready) await ready();
      await page.waitForTimeout(120);
      await page.screenshot({ path: path.join(kShots, `${name}-${widthName}-${theme}.png`), fullPage: true });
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

// Waits for a condition on the test's side (requests the fixture saw).
export async function until(check, ms = 20000) {
  for (let i = 0; i < ms / 50 && !check(); i += 1) await new Promise((r) => setTimeout(r, 50));
  assert.ok(check(), 'condition not reached');
}

// How a file row of the file manager is laid out: the line boxes of its name
// and, for each action, its height and the space above it.
export function fileRowLayout(page, row) {
  return page.$eval(row, (tr) => {
    const boxes = [...tr.querySelectorAll('.actions > *')].map((a) => a.getBoundingClientRect());
    return {
      nameLines: tr.querySelector('td.name a').getClientRects().length,
      heights: boxes.map((b) => Math.round(b.height)),
      gaps: boxes.slice(1).map((b, i) => Math.round(b.top - boxes[i].bottom)),
    };
  });
}

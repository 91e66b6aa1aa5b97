// Against the real kovo-web and the real agent (started by
// tst_browser_files): a maintainer opens an account's files, uploads a file
// through the file picker, finds its row usable at phone width and downloads
// it again, byte for byte, then makes a file through the panel's dialog and
// writes it in the editor, which asks before unsaved changes are dropped.
// Exits with 0 when every step passed.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { endToEnd, kWidths, openDialog, rowLayout, shots, signIn } from './harness.mjs';

const url = process.env.KOVO_URL;
const account = process.env.KOVO_ACCOUNT;
const file = process.env.KOVO_UPLOAD;
const name = path.basename(file);
const content = readFileSync(file);

await endToEnd(async (page) => {
  await page.goto(`${url}/login`);
  await signIn(page, process.env.KOVO_USER, process.env.KOVO_PASSWORD);

  await page.evaluate((user) => { location.hash = `#/files?user=${user}`; }, account);
  await page.waitForSelector('table.files');
  assert.equal(await page.textContent('#title'), `Files · ${account}`);
  await page.click('table.files td.name a:text-is("www/")');
  await page.waitForFunction(() => location.hash.endsWith('&path=www'));
  await page.waitForSelector('.crumbs a:text-is("www")');

  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('button:text-is("Upload")')]);
  assert.ok(chooser.isMultiple());
  await chooser.setFiles(file);
  const row = `table.files tbody tr:has(td.name a:text-is("${name}"))`;
  await page.waitForSelector(row);
  assert.equal(await page.textContent(`${row} td.num`), '300 KB');
  await page.waitForFunction((t) => document.querySelector('.card .status').textContent === t, `Uploaded ${name}.`);
  await shots(page, 'e2e-files');
  await page.setViewportSize(kWidths.phone);
  const layout = await rowLayout(page, row);
  assert.equal(layout.nameLines, 1, JSON.stringify(layout));
  assert.deepEqual(layout.heights.map((h) => h >= 32), [true, true, true], JSON.stringify(layout));
  assert.ok(layout.gaps[1] >= 8, JSON.stringify(layout));
  await page.setViewportSize(kWidths.desktop);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click(`${row} a:text-is("Download")`)]);
  assert.equal(download.suggestedFilename(), name);
  assert.equal(await download.failure(), null);
  const back = readFileSync(await download.path());
  assert.equal(back.length, content.length);
  assert.ok(back.equals(content), 'the downloaded bytes differ from the uploaded ones');

  const box = openDialog(page);
  await page.click('button:text-is("New file")');
  await box.waitFor();
  assert.equal(await box.locator('.dialog-text').textContent(), 'New file name (e.g. index.php):');
  await page.keyboard.type('notes.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.editor textarea');
  assert.ok((await page.evaluate(() => location.hash)).endsWith('&path=www&edit=notes.txt'));
  await page.fill('.editor textarea', 'first line');
  await page.click('.editor a:text-is("Close")');
  await box.waitFor();
  assert.equal(await box.locator('.dialog-text').textContent(), 'Discard the unsaved changes?');
  await box.locator('button[value=cancel]').click();
  await box.waitFor({ state: 'detached' });
  assert.equal(await page.inputValue('.editor textarea'), 'first line');
  await page.press('.editor textarea', 'Control+s');
  await page.waitForFunction(() => document.querySelector('.editor .status').textContent.startsWith('Saved '));
  await page.click('.editor a:text-is("Close")');
  const notes = 'table.files tbody tr:has(td.name a:text-is("notes.txt"))';
  await page.waitForSelector(notes);
  assert.equal(await page.textContent(`${notes} td.num`), '10 B');
}, { dialogs: null });

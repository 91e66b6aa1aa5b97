// Nightly backups, a backup on demand, and restoring an account's files or
// database from one of them.
import { ask, askTyped, tell } from './dialog.js';
import { api, apiOrNull, poster } from './request.js';
import { breakable, bytes, card, diskShare, el, meter, plural, redraw } from './util.js';
import { Visit } from './view.js';

export const title = 'Backups';

const post = poster('/api/security/');
const kPollMs = 3000;
const kAfterStartMs = 1500;
const kStamp = /^(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2})$/;

// The viewer's right to manage: asked once per visit, not on every poll
// while a backup runs (the hosting reply carries the whole account list).
let canManage = null;
// A run started here takes the focus from "Back up now", which goes with it.
let followRun = false;

const visit = new Visit(refresh, () => { canManage = null; followRun = false; });
export const { mount, unmount } = visit;

// A backup's name is its local start time; any other name is shown as it is.
function when(name) {
  const m = kStamp.exec(name);
  if (!m) return name;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]));
  return d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

function topCard(view, s, canManage) {
  const total = s.totalBytes || 0;
  const free = s.freeBytes || 0;
  const used = s.usedBytes || 0;
  const body = [el('div', { class: 'card-head' }, el('h2', null, 'Nightly backups', s.running ? el('span', { class: 'badge on' }, 'backing up…') : null)),
    el('dl', { class: 'kv' },
      el('dt', null, 'Kept in'), el('dd', null, el('code', null, s.destination || '')),
      el('dt', null, 'Next'), el('dd', null, s.next || 'not scheduled'),
      el('dt', null, 'Kept for'), el('dd', null, plural(s.keepDays, 'day', 'days')),
      // The bar fills with the used share, so the words lead with it too.
      el('dt', null, 'Disk there'), el('dd', null, total > 0 ? `${bytes(used)} used of ${bytes(total)} · ${bytes(free)} free` : `${bytes(free)} free`,
        meter(total > 0 ? diskShare(used, free) : 0)))];
  if (canManage && !s.running) {
    const start = el('button', { type: 'button', class: 'btn small' }, 'Back up now');
    start.addEventListener('click', async () => {
      followRun = true;
      start.disabled = true;
      const r = await post('backup/start', {});
      if (!visit.here(view)) return;
      if (!r.ok) {
        followRun = false;
        await tell(r.error);
      }
      visit.poll(view, kAfterStartMs);
    });
    body.push(el('div', { class: 'actions' }, start));
  }
  if (s.running || s.log) {
    body.push(el('details', { open: !!s.running, 'data-item': 'run' }, el('summary', null, s.running ? 'Progress' : 'Last run'),
      el('pre', { class: 'upgrade-log', 'data-scroll': 'run' }, s.log || '')));
  }
  body.push(el('p', { class: 'muted' }, 'A backup on the same disk does not survive that disk failing: point ',
    el('code', null, '[backup] destination'), ' at a second disk or a mounted external drive.'));
  return el('div', { class: 'card' }, body);
}

function restoreButtons(view, b, a) {
  const status = el('span', { class: 'status' });
  // Restores one part of the account, the button reading "Restoring…"
  // meanwhile; the reply, or null once the view was left.
  const restore = async (button, what) => {
    const text = button.textContent;
    button.disabled = true;
    button.textContent = 'Restoring…';
    const r = await post('backup/restore', { backup: b.name, username: a.username, what });
    if (!visit.here(view)) return null;
    button.disabled = false;
    button.textContent = text;
    return r;
  };
  const files = el('button', { type: 'button', class: 'link small' }, 'Restore files');
  files.addEventListener('click', async () => {
    if (!await ask(`Put ${a.username}'s files from ${when(b.name)} into the folder restored-${b.name} in their home?\n\nNothing there now is changed; they copy back what they need. It counts toward their disk limit.`)) return;
    const r = await restore(files, 'files');
    if (!r) return;
    await tell(r.ok ? `Done: ${r.restoredTo}` : r.error);
  });
  const database = el('button', { type: 'button', class: 'link small danger' }, 'Restore database');
  database.addEventListener('click', async () => {
    const typed = await askTyped(`Replace ${a.username}'s database with the one from ${when(b.name)}?\n\nEverything written since then is lost and open connections are ended. Type the account name (${a.username}) to confirm:`, a.username);
    if (typed === null) return;
    const r = await restore(database, 'database');
    if (!r) return;
    if (!r.ok) await tell(r.error);
    else if (r.warnings && r.warnings.length) await tell(`Restored, with warnings:\n${[].concat(r.warnings).join('\n')}`);
    else await tell('Database restored.');
  });
  return el('span', { class: 'actions' }, files, database, status);
}

function backupEntry(view, b, index, canManage) {
  const accounts = b.accounts || [];
  const errors = b.errors || [];
  let summary = `${when(b.name)} · ${bytes(b.bytes)} · ${plural(accounts.length, 'account', 'accounts')}`;
  if (typeof b.seconds === 'number') summary += ` · took ${b.seconds} s`;
  const rows = accounts.map((a) => el('tr', null,
    el('td', null, breakable(a.domain || a.username), ' ', el('span', { class: 'muted' }, a.username)),
    el('td', { class: 'num' }, bytes(a.homeBytes)),
    el('td', { class: 'num' }, bytes(a.dbBytes)),
    canManage ? el('td', { class: 'restore' }, restoreButtons(view, b, a)) : null));
  return el('details', { class: 'backup', open: index === 0 },
    el('summary', null, summary, errors.length ? el('span', { class: 'badge over' }, plural(errors.length, 'problem', 'problems')) : null),
    errors.length ? el('ul', { class: 'error' }, errors.map((e) => el('li', null, e))) : null,
    el('div', { class: 'scroll' }, el('table', { class: 'records' },
      el('thead', null, el('tr', null, el('th', null, 'Account'), el('th', { class: 'num' }, 'Files'), el('th', { class: 'num' }, 'Database'),
        canManage ? el('th') : null)),
      el('tbody', null, rows))),
    el('p', { class: 'muted' }, 'Also inside: the panel database (accounts, visitor analytics, DNS zones) and its settings.'));
}

async function refresh(view) {
  const [s, hosting] = await Promise.all([api('/api/backups'), canManage === null ? apiOrNull('/api/hosting') : null]);
  if (!visit.here(view) || !s) return;
  if (hosting) canManage = !!hosting.canManage;
  if (!s.ok) {
    view.replaceChildren(el('p', { class: 'error' }, `Agent: ${s.error}`));
    return;
  }
  const manage = !!canManage;
  const list = s.backups || [];
  redraw(view,
    topCard(view, s, manage),
    list.length
      ? card(plural(list.length, 'backup', 'backups'),
        list.map((b, i) => backupEntry(view, b, i, manage)))
      : el('p', { class: 'muted' }, 'No backups yet.'));
  if (followRun && s.running) {
    followRun = false;
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) view.querySelector('details[data-item="run"] > summary')?.focus();
  }
  if (s.running) visit.poll(view, kPollMs);
}

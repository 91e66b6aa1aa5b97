// Hosting accounts: create, suspend, resume and delete them, their limits,
// customer logins, SSH keys and database password.
import { ask, askTyped, tell } from './dialog.js';
import { api, apiOrNull, poster } from './request.js';
import { managePanel, secret } from './manage.js';
import { breakable, bytes, el, errorGoesOnInput, heldFocus, meter } from './util.js';
import { Visit } from './view.js';

export const title = 'Hosting';

const post = poster('/api/hosting/');
const kMiB = 1024 * 1024;
const kNamePattern = '[a-z][a-z0-9]{2,15}';
// How soon the list is read again while a measurement is awaited.
const kMeasureMs = 2000;

const visit = new Visit(refresh);
export const { mount, unmount } = visit;

// What a deletion kept: a home or database that was already gone has none;
// one that could not be archived is kept aside as it was. An archive ended at
// its time limit holds only part of the files, and is never called kept.
function deletedText(r) {
  const aside = [r.keptHome && `its files, as they were, in ${r.keptHome}`,
    r.keptDatabase && `its database, closed, as ${r.keptDatabase}`].filter(Boolean);
  const more = aside.length ? ` What could not be archived is kept aside: ${aside.join(' and ')}.` : '';
  if (r.archive && r.archiveCutShort) {
    return `Deleted, but not all of its files were saved: the archive ${r.archive} was ended at its time limit and holds`
      + ` only part of them.${r.dump ? ` Its database dump is kept in ${r.dump}.` : ''}${more}`;
  }
  if (r.archive) return `Deleted. Its files are kept in ${r.archive}${r.dump ? ` and its database dump in ${r.dump}` : ''}.${more}`;
  return (r.dump ? `Deleted. Its database dump is kept in ${r.dump}.` : 'Deleted.') + more;
}

// A new account's card, by the mount it was made in: it stands above the
// list, each refresh of which keeps it, until its Done or the next form.
const readyCards = new WeakMap();

// The account name a domain suggests: its first label, letters and digits
// only, no leading digits, at most 16 characters; nothing under 3.
export function suggestName(domain) {
  let name = domain.trim().toLowerCase();
  if (name.startsWith('www.')) name = name.slice(4);
  name = name.split('.')[0].replace(/[^a-z0-9]/g, '').replace(/^[0-9]+/, '').slice(0, 16);
  return name.length < 3 ? '' : name;
}

function field(label, input, hint) {
  return el('label', { class: 'field' }, el('span', null, label), input, hint ? el('span', { class: 'hint' }, hint) : null);
}

function credentialsCard(view, r) {
  const done = el('button', { type: 'button', class: 'btn' }, 'Done');
  done.addEventListener('click', () => {
    readyCards.delete(view);
    visit.refresh(view);
  });
  let dns = null;
  if (r.dns === 'created') {
    dns = el('p', null, 'A DNS zone was created too: ', el('a', { href: `#/dns?zone=${encodeURIComponent(r.domain)}` }, 'see its records'));
  } else if (r.dns) {
    dns = el('p', { class: 'error' }, `DNS zone not created: ${r.dns}`);
  }
  return el('div', { class: 'card credentials' },
    el('h2', null, `${r.domain} is ready`),
    el('p', null, 'Save the database password now. It is shown only this once.'),
    dns,
    el('dl', { class: 'kv' },
      el('dt', null, 'Site files'), el('dd', null, breakable(`/home/${r.username}/public_html`)),
      el('dt', null, 'Database'), el('dd', null, r.username),
      el('dt', null, 'Database user'), el('dd', null, r.username),
      el('dt', null, 'Password'), el('dd', null, secret(r.dbPassword)),
      el('dt', null, 'Host'), el('dd', null, 'localhost (or the socket /var/run/postgresql; over SSH, ', el('code', null, 'psql'), ' needs no password)')),
    done);
}

function creationForm(view) {
  const domain = el('input', { name: 'domain', required: true, autocomplete: 'off' });
  const username = el('input', { name: 'username', required: true, pattern: kNamePattern, maxlength: 16, autocomplete: 'off' });
  const key = el('textarea', { name: 'sshKey', rows: 2, placeholder: 'ssh-ed25519 AAAA… (optional)' });
  const submit = el('button', { type: 'submit', class: 'btn' }, 'Create account');
  const cancel = el('button', { type: 'button', class: 'link' }, 'Cancel');
  const error = el('p', { class: 'error' });
  let typed = false;
  username.addEventListener('input', () => { typed = true; });
  domain.addEventListener('input', () => {
    if (!typed) username.value = suggestName(domain.value);
  });
  const form = el('form', { class: 'card form create' },
    el('h2', null, 'New hosting account'),
    field('Domain', domain, 'Without www; www works too.'),
    field('Account name', username, '3–16 lowercase letters and digits. Also the Linux user, the database and its user.'),
    field('SSH public key', key, 'For uploading files by SFTP or rsync. Can be added later.'),
    el('div', { class: 'actions' }, submit, cancel),
    error);
  // The list drawn again moves the form into its new slot, so it goes by
  // itself, not by the slot it was made in.
  cancel.addEventListener('click', () => form.remove());
  errorGoesOnInput(form, error);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    submit.textContent = 'Creating…';
    error.textContent = '';
    const creating = pages.get(view).creating;
    const name = domain.value;
    creating.add(name);
    const r = await post('create', { domain: name, username: username.value, sshKey: key.value });
    creating.delete(name);
    if (!visit.here(view)) return;
    if (r.ok) {
      // The card comes with the list as it is now, the new account in it;
      // should the list not come, the card shows all the same.
      const ready = credentialsCard(view, r);
      readyCards.set(view, ready);
      await visit.refresh(view);
      if (visit.here(view) && !ready.isConnected && form.isConnected) form.replaceWith(ready);
      return;
    }
    submit.disabled = false;
    submit.textContent = 'Create account';
    error.textContent = r.error;
  });
  return form;
}

function quotaLine(view, q, canManage) {
  if (q.enabled)
    return el('p', { class: 'muted quota' }, `Disk limits are enforced: the server refuses writes past an account's limit (hard quotas on ${q.mount}).`);
  if (!q.supported) return el('p', { class: 'muted quota' }, `Disk limits raise alerts only. ${q.reason}.`);
  const line = el('p', { class: 'muted quota' }, 'Disk limits only raise alerts so far. ');
  if (!canManage) return line;
  const button = el('button', { type: 'button', class: 'btn small secondary' }, 'Turn on hard quotas');
  const status = el('span', { class: 'status' });
  button.addEventListener('click', async () => {
    if (!await ask(`Turn on hard disk quotas?\n\nThis installs the quota tools and kernel module, adds quota options to /etc/fstab for ${q.mount} (a backup is kept), remounts it and counts every user's files. Nothing is restarted, but on a big disk the count can take a few minutes.`)) return;
    button.disabled = true;
    status.className = 'status';
    status.textContent = 'Turning on… this can take a few minutes.';
    const r = await post('quota-enable', {});
    if (!visit.here(view)) return;
    if (!r.ok) {
      status.className = 'status error';
      status.textContent = r.error;
      button.disabled = false;
      return;
    }
    status.textContent = `Done. ${r.applied} saved ${r.applied === 1 ? 'limit is' : 'limits are'} now enforced.`
      + (r.problems && r.problems.length ? ` Problems: ${r.problems.join('; ')}` : '');
    visit.later(view, 2500);
  });
  line.append(button, ' ', status);
  return line;
}

// An action on a row runs with the row's buttons off, the acting one
// reading its progress; a refresh meanwhile draws them so too.
async function listAction(view, a, action, busy, body, done) {
  const page = pages.get(view);
  page.busy.set(a.username, { action, busy, domain: a.domain });
  const row = page.ul.querySelector(`li[data-account="${CSS.escape(a.username)}"]`);
  if (row) {
    const refocus = heldFocus(view);
    fillRow(view, row, a, page);
    refocus();
  }
  const r = await post(action, body);
  if (!visit.here(view)) return;
  if (!r.ok) await tell(r.error);
  else if (done) await tell(done(r));
  page.busy.delete(a.username);
  visit.refresh(view);
}

// When a size was measured: its time, and its day when not today.
function measuredAt(seconds) {
  if (!seconds) return '';
  const at = new Date(seconds * 1000);
  const clock = { hour: 'numeric', minute: '2-digit' };
  const today = at.toDateString() === new Date().toDateString();
  return `, measured ${today ? at.toLocaleTimeString([], clock) : at.toLocaleString([], { month: 'short', day: 'numeric', ...clock })}`;
}

// The acting button is only marked off, so that it keeps the focus it has
// and the row drawn after the action gives it to its successor.
function rowButton(page, a, action, text) {
  const doing = page.busy.get(a.username);
  const acting = !!doing && doing.action === action;
  const button = el('button', {
    type: 'button', class: action === 'delete' ? 'link danger' : 'link', disabled: !!doing && !acting, 'aria-disabled': acting ? 'true' : null,
  }, acting ? doing.busy : text);
  if (acting) button.addEventListener('click', (event) => event.stopImmediatePropagation());
  return button;
}

// The parts of an account's row above its Manage panel's `slot`.
function rowParts(view, a, page, slot) {
  const { canManage } = page;
  const limitBytes = a.diskLimitMb ? a.diskLimitMb * kMiB : 0;
  const measured = a.diskUsed !== null && a.diskUsed !== undefined;
  // A deletion that did not finish: its database, site and zone are gone or
  // going, so only deleting it again still works.
  const deleting = a.status === 'deleting';
  const badges = [];
  if (a.status === 'suspended') badges.push(el('span', { class: 'badge over' }, 'suspended'));
  if (deleting) {
    badges.push(el('span', { class: 'badge over', title: `Its deletion did not finish: ${canManage ? 'delete it again to remove what is left' : 'ask your host to finish it'}` },
      'being deleted'));
  }
  if (measured && a.diskLimitMb && a.diskUsed / kMiB > a.diskLimitMb) badges.push(el('span', { class: 'badge over' }, 'over disk limit'));
  if (a.dbReadOnly) {
    badges.push(el('span', { class: 'badge over', title: 'Over its database limit: writes fail until it shrinks or the limit is raised' },
      'database read-only'));
  }
  const facts = [a.username, a.php ? `PHP ${a.php}` : 'no PHP',
    measured ? `files ${bytes(a.diskUsed)}${limitBytes ? ` of ${bytes(limitBytes)}` : ''}${measuredAt(a.diskChecked)}`
      : `files: measuring…${limitBytes ? ` (limit ${bytes(limitBytes)})` : ''}`];
  if (a.dbSize !== null && a.dbSize !== undefined && !deleting)
    facts.push(`database ${bytes(a.dbSize)}${a.dbLimitMb ? ` of ${bytes(a.dbLimitMb * kMiB)}` : ''}`);
  facts.push(`since ${new Date(a.created * 1000).toLocaleDateString()}`);

  const manage = rowButton(page, a, 'manage', 'Manage');
  manage.addEventListener('click', () => {
    if (slot.firstChild) slot.replaceChildren();
    else slot.replaceChildren(managePanel(visit, view, a, canManage, page.host));
  });
  const actions = deleting ? [] : [
    a.siteId ? el('a', { href: `#/visitors?site=${a.siteId}` }, 'Visitors') : null,
    el('a', { href: `#/files?${new URLSearchParams({ user: a.username, path: 'public_html' })}` }, 'Files'),
    el('a', { href: `#/dns?${new URLSearchParams({ zone: a.domain })}` }, 'DNS'),
    manage,
  ];
  if (canManage) {
    const suspended = a.status === 'suspended';
    const action = suspended ? 'resume' : 'suspend';
    const toggle = rowButton(page, a, action, suspended ? 'Resume' : 'Suspend');
    toggle.addEventListener('click', async () => {
      if (!suspended && !await ask(`Suspend ${a.domain}? The site shows "temporarily unavailable" and logins stop.`)) return;
      listAction(view, a, action, suspended ? 'Resuming…' : 'Suspending…', { username: a.username });
    });
    const remove = rowButton(page, a, 'delete', 'Delete');
    remove.addEventListener('click', async () => {
      const typed = await askTyped(`Delete ${a.domain}? Its files and database are archived first, then removed from the server.\n\nType the account name (${a.username}) to confirm:`, a.username);
      if (typed === null) return;
      listAction(view, a, 'delete', 'Deleting…', { username: a.username, confirm: typed.trim() },
        deletedText);
    });
    // Suspend and resume are refused while a deletion is unfinished.
    actions.push(deleting ? null : toggle, remove);
  }
  const gone = deleting
    ? el('p', { class: 'muted gone' }, 'Its deletion did not finish, so its site, files, DNS and database cannot be used'
      + (canManage ? ': delete it again to remove what is left.' : '. Ask your host to finish it.'))
    : null;
  return [
    el('div', null,
      el('a', { class: 'domain', href: `http://${a.domain}/`, target: '_blank', rel: 'noopener noreferrer' }, a.domain),
      badges),
    el('div', { class: 'muted' }, facts.join(' · ')),
    limitBytes && measured ? meter(a.diskUsed / limitBytes) : null,
    gone,
    el('div', { class: 'actions' }, actions),
  ].filter(Boolean);
}

// Draws an account's row anew around its Manage panel, which stays where it
// is: moved, a field would lose its scroll and its undo.
function fillRow(view, row, a, page) {
  // Unchanged, a row stays as it is: a dialog gives the focus back to the
  // button that opened it.
  const drawn = JSON.stringify([a, page.busy.get(a.username) || null]);
  if (row.dataset.drawn === drawn) return;
  row.dataset.drawn = drawn;
  let slot = row.querySelector(':scope > .slot');
  if (!slot) {
    slot = el('div', { class: 'slot' });
    row.append(slot);
  }
  if (a.status === 'deleting') slot.replaceChildren();
  for (const part of [...row.children]) if (part !== slot) part.remove();
  slot.before(...rowParts(view, a, page, slot));
}

// What a view keeps of itself between drawings: the list's nodes, the
// actions running on rows, and the disk measurements it waits for.
const pages = new WeakMap();

function frame(view, canManage) {
  const page = {
    canManage,
    toolbar: el('div', { class: 'toolbar' }),
    count: el('span', { class: 'muted' }),
    slot: el('div'),
    quota: document.createTextNode(''),
    ul: el('ul', { class: 'accounts' }),
    busy: new Map(),
    // domains whose creation is under way
    creating: new Set(),
    // account -> its measurement time when its disk limit was saved
    awaited: new Map(),
    checked: new Map(),
    unmeasured: false,
    quotaState: null,
  };
  page.card = el('div', { class: 'card' }, page.ul);
  page.list = page.card;
  page.host = {
    quotasOff: () => !!page.quotaState && !page.quotaState.enabled,
    diskSaved: (username) => {
      page.awaited.set(username, page.checked.get(username) ?? null);
      visit.refresh(view);
    },
  };
  if (canManage) {
    const add = el('button', { type: 'button', class: 'btn' }, 'New account');
    add.addEventListener('click', () => {
      if (page.slot.querySelector('form.create')) return;
      readyCards.delete(view);
      page.slot.replaceChildren(creationForm(view));
      page.slot.querySelector('input').focus();
    });
    page.toolbar.append(add);
  }
  page.toolbar.append(page.count);
  view.replaceChildren(page.toolbar, page.slot, page.quota, page.list);
  visit.guard(view, () => leaveQuestion(page));
  return page;
}

// What only the reply of a creation or deletion under way tells is lost
// with the view: the way out asks first.
function leaveQuestion(page) {
  const lost = [...page.creating].map((d) => `${d} is still being created. Its database password is shown only once, when that ends`);
  for (const b of page.busy.values())
    if (b.action === 'delete') lost.push(`${b.domain} is still being deleted. Where its files are kept is shown only when that ends`);
  return lost.length ? `${lost.join('. ')}: leave anyway?` : '';
}

function place(page, key, node) {
  // Put in its own place, a node would be taken out first.
  if (page[key] === node) return;
  page[key].replaceWith(node);
  page[key] = node;
}

// Draws the list anew in place: rows, open Manage panels and a New account
// form stay the nodes they are, with what was typed, scrolled and undone in
// them; the focus stays on the same account.
function draw(view, list, quota) {
  const accounts = list.accounts || [];
  const canManage = !!list.canManage;
  const refocus = heldFocus(view);
  let page = pages.get(view);
  if (!page || page.canManage !== canManage || !view.contains(page.toolbar)) {
    page = frame(view, canManage);
    pages.set(view, page);
  }
  page.quotaState = quota;
  page.count.textContent = `${accounts.length} ${accounts.length === 1 ? 'account' : 'accounts'}`;
  const ready = readyCards.get(view);
  if (ready) {
    if (ready.parentNode !== page.slot) page.slot.replaceChildren(ready);
  } else if (page.slot.querySelector('.credentials')) {
    page.slot.replaceChildren();
  }
  place(page, 'quota', quota ? quotaLine(view, quota, canManage) : document.createTextNode(''));
  const empty = canManage
    ? 'No hosting accounts yet. Each account gets its own Linux user, website, PHP and a PostgreSQL database that is ready to use.'
    : 'No sites are linked to your login yet.';
  place(page, 'list', accounts.length ? page.card : el('p', { class: 'muted' }, empty));

  // Rows of accounts gone go first, so that the others keep their places.
  const names = new Set(accounts.map((a) => a.username));
  const rows = new Map();
  for (const row of [...page.ul.children]) {
    if (names.has(row.dataset.account)) rows.set(row.dataset.account, row);
    else row.remove();
  }
  let next = page.ul.firstElementChild;
  for (const a of accounts) {
    let row = rows.get(a.username);
    if (!row) row = el('li', { class: 'account', 'data-account': a.username, 'data-item': a.username });
    fillRow(view, row, a, page);
    if (row === next) next = next.nextElementSibling;
    else page.ul.insertBefore(row, next);
  }
  refocus();
  follow(view, page, accounts);
}

// Until every account has a size, and each saved disk limit the size of the
// measurement it started, the list is read again.
function follow(view, page, accounts) {
  const byName = new Map(accounts.map((a) => [a.username, a]));
  for (const [name, checked] of page.awaited) {
    const a = byName.get(name);
    if (!a || a.status === 'deleting' || (a.diskChecked ?? null) !== checked) page.awaited.delete(name);
  }
  page.checked = new Map(accounts.map((a) => [a.username, a.diskChecked ?? null]));
  page.unmeasured = accounts.some((a) => a.status !== 'deleting' && (a.diskUsed === null || a.diskUsed === undefined));
  if (page.unmeasured || page.awaited.size) visit.poll(view, kMeasureMs);
}

async function refresh(view, { role }) {
  // Only maintainers may read the quota state.
  const maintainer = role === 'maintainer';
  const [list, quota] = await Promise.all([
    api('/api/hosting'),
    maintainer ? apiOrNull('/api/hosting/quota') : null,
  ]);
  if (!visit.here(view)) return;
  if (!list || !list.accounts) {
    // A list that did not come ends no wait for a measurement.
    const page = pages.get(view);
    if (page && (page.unmeasured || page.awaited.size)) visit.poll(view, kMeasureMs);
    return;
  }
  draw(view, list, quota && quota.ok ? quota : null);
}

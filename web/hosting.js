// Hosting accounts: create, suspend, resume and delete them, their limits,
// customer logins, SSH keys and database password.
import { ask, askTyped, tell } from './dialog.js';
import { api, apiOrNull, poster } from './request.js';
import { breakable, bytes, copyText, el, errorGoesOnInput, heldFocus, meter, numberField, unreadableNumber } from './util.js';
import { Visit } from './view.js';

export const title = 'Hosting';

const post = poster('/api/hosting/');
const kMiB = 1024 * 1024;
const kNamePattern = '[a-z][a-z0-9]{2,15}';

const visit = new Visit(refresh);
export const { mount, unmount } = visit;

// What a deletion kept: a home or database that was already gone has none;
// one that could not be archived is kept aside as it was.
function deletedText(r) {
  const aside = [r.keptHome && `its files, as they were, in ${r.keptHome}`,
    r.keptDatabase && `its database, closed, as ${r.keptDatabase}`].filter(Boolean);
  const more = aside.length ? ` What could not be archived is kept aside: ${aside.join(' and ')}.` : '';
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

// A password shown only once, with a button that copies it.
function secret(text) {
  const copy = el('button', { type: 'button', class: 'btn small secondary' }, 'Copy');
  copy.addEventListener('click', () => copyText(copy, text, 'Select and copy it'));
  return [el('code', { class: 'secret' }, text), ' ', copy];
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
    const r = await post('create', { domain: domain.value, username: username.value, sshKey: key.value });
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

function say(status, text, bad) {
  status.className = bad ? 'status error' : 'status';
  status.replaceChildren(...(Array.isArray(text) ? text : [text]));
}

function limitField(value) {
  return numberField({ step: 100, min: 0, placeholder: 'no limit', value: value || '' });
}

// The field's limit in whole MB (0 when empty), or null after saying why
// it cannot be sent: the server refuses anything else.
function limitOf(field, status) {
  const text = field.value.trim();
  const mb = text === '' ? 0 : Number(text);
  if (unreadableNumber(field) || !Number.isInteger(mb)) {
    say(status, 'Enter the limit as a whole number of MB, or leave the field empty for no limit. Nothing was saved.', true);
    return null;
  }
  return mb;
}

// A limit's field, its Save button and status line: a whole number of MB
// saved as the account's `key`; `saved(reply, mb, status)` says what came of it.
function limitControls(view, a, key, saved) {
  const field = limitField(a[key]);
  const save = el('button', { type: 'button', class: 'btn small' }, 'Save limit');
  const status = el('p', { class: 'status' });
  errorGoesOnInput(field, status);
  save.addEventListener('click', async () => {
    const mb = limitOf(field, status);
    if (mb === null) return;
    const r = await post('limit', { username: a.username, [key]: mb });
    if (!visit.here(view)) return;
    if (!r.ok) {
      say(status, r.error, true);
      return;
    }
    a[key] = mb || null;
    field.value = mb || '';
    saved(r, mb, status);
  });
  return [el('div', { class: 'inline-form' }, field, ' MB', save), status];
}

function managePanel(view, a, canManage) {
  const keys = el('textarea', { rows: 4, placeholder: 'One public key per line: ssh-ed25519 AAAA… name', 'aria-label': 'SSH keys' });
  const keyStatus = el('p', { class: 'status' }, 'Loading…');
  const saveKeys = el('button', { type: 'button', class: 'btn small' }, 'Save keys');
  errorGoesOnInput(keys, keyStatus);
  post('keys', { username: a.username }).then((r) => {
    if (!visit.here(view)) return;
    if (r.ok) {
      keys.value = r.keys || '';
      say(keyStatus, '');
    } else {
      say(keyStatus, r.error, true);
    }
  });
  saveKeys.addEventListener('click', async () => {
    const r = await post('setkeys', { username: a.username, keys: keys.value });
    if (!visit.here(view)) return;
    if (!r.ok) say(keyStatus, r.error, true);
    else if (r.count) say(keyStatus, `Saved: ${r.count} ${r.count === 1 ? 'key' : 'keys'} can log in as ${a.username}.`);
    else say(keyStatus, 'Saved: no keys, so nobody can log in by SSH.');
  });

  const dbStatus = el('p', { class: 'status' });
  const reset = el('button', { type: 'button', class: 'btn small secondary' }, 'Reset database password');
  reset.addEventListener('click', async () => {
    if (!await ask(`Give the ${a.username} database a new password? Anything using the old one (e.g. a site's config file) stops connecting until it is updated. Logins without a password over SSH keep working.`)) return;
    const r = await post('dbpassword', { username: a.username });
    if (!visit.here(view)) return;
    if (r.ok) say(dbStatus, ['New password, shown only now: ', ...secret(r.dbPassword)]);
    else say(dbStatus, r.error, true);
  });

  const sections = [
    el('section', null, el('h3', null, 'SSH keys'),
      el('p', null, `Who may log in as ${a.username} (SSH, SFTP, rsync). Passwords are never accepted.`),
      keys, el('div', { class: 'actions' }, saveKeys), keyStatus),
    el('section', null, el('h3', null, 'Database'),
      el('p', null, `Database and user: ${a.username}. The password is not stored in the panel; reset it if it is lost.`),
      reset, dbStatus),
  ];

  if (!canManage) {
    const lim = (v) => (v ? `${v} MB` : 'no limit');
    sections.push(el('section', null, el('h3', null, 'Limits'),
      el('p', null, `Files: ${lim(a.diskLimitMb)} · database: ${lim(a.dbLimitMb)}. Ask your host to change them.`)));
    return el('div', { class: 'manage' }, sections);
  }

  const dbLimit = limitControls(view, a, 'dbLimitMb', (r, mb, status) => {
    say(status, mb === 0 ? 'Saved: no limit.' : 'Saved and being checked now.');
    visit.later(view, 2000);
  });
  const diskLimit = limitControls(view, a, 'diskLimitMb', (r, mb, status) => {
    if (mb === 0) say(status, 'Saved: no limit.');
    else if (r.hard) say(status, 'Saved and enforced: writes past the limit are refused (a warning comes at 90 %).');
    else if (r.warning) say(status, r.warning, true);
    else say(status, 'Saved. Checked on the next measurement (every 15 minutes); going over raises an alert.');
    // Nothing is left to check: the row shows the new limit and its meter
    // now. A new account's size comes with the measurement the save starts.
    visit.refresh(view);
    if (a.diskUsed === null || a.diskUsed === undefined) visit.later(view, 2000);
  });

  const logins = el('ul', { class: 'logins' });
  const loginRow = (name) => {
    const remove = el('button', { type: 'button', class: 'link small danger' }, 'Remove');
    const row = el('li', null, el('span', null, name), ' ', remove);
    remove.addEventListener('click', async () => {
      if (!await ask(`Take away ${name}'s access to ${a.domain}? A login left without any account is removed.`)) return;
      const r = await post('login-remove', { username: a.username, login: name });
      if (!visit.here(view)) return;
      if (!r.ok) {
        await tell(r.error);
        visit.refresh(view);
        return;
      }
      a.logins = (a.logins || []).filter((l) => l !== name);
      row.remove();
    });
    return row;
  };
  for (const name of a.logins || []) logins.append(loginRow(name));
  const login = el('input', { 'aria-label': 'Login name', autocomplete: 'off' });
  const give = el('button', { type: 'button', class: 'btn small' }, 'Give access');
  const loginStatus = el('p', { class: 'status' });
  errorGoesOnInput(login, loginStatus);
  give.addEventListener('click', async () => {
    const r = await post('login-add', { username: a.username, login: login.value });
    if (!visit.here(view)) return;
    if (!r.ok) {
      say(loginStatus, r.error, true);
      return;
    }
    // Login names are unique whatever their capitals.
    if (!(a.logins || []).some((l) => l.toLowerCase() === String(r.login).toLowerCase())) {
      a.logins = [...(a.logins || []), r.login];
      logins.append(loginRow(r.login));
    }
    login.value = '';
    if (r.created) {
      say(loginStatus, [`Login ${r.login} created. Its password, shown only now: `, ...secret(r.password),
        ' They sign in at this address and change it under their name, top right.']);
    } else {
      say(loginStatus, `${r.login} can now manage this account too.`);
    }
  });

  sections.push(
    el('section', null, el('h3', null, 'Database limit'),
      el('p', null, 'Past it, the database turns read-only and writes fail; that lifts once it is back under.'),
      dbLimit,
      el('details', null, el('summary', null, 'How strict is it?'),
        el('p', null, 'PostgreSQL has no size limit of its own, so this limit is a brake against runaway growth, not a wall: '
          + 'a user who knows PostgreSQL can switch read-only off for their own session. '
          + 'The alert stays open for as long as the database is over its limit.'))),
    el('section', null, el('h3', null, 'Disk limit'),
      diskLimit),
    el('section', null, el('h3', null, 'Customer logins'),
      el('p', null, 'People who may sign in here and manage this site: files, DNS, SSH keys, database password, visitors.'),
      logins,
      el('div', { class: 'inline-form' }, el('label', { class: 'inline-label' }, 'Login name', login), give),
      loginStatus));
  return el('div', { class: 'manage' }, sections);
}

async function listAction(view, button, busy, action, body, done) {
  button.disabled = true;
  button.textContent = busy;
  const r = await post(action, body);
  if (!visit.here(view)) return;
  if (!r.ok) await tell(r.error);
  else if (done) await tell(done(r));
  visit.refresh(view);
}

// `panel`: the account's open Manage panel from the list drawn before.
function accountRow(view, a, canManage, panel) {
  const limitBytes = a.diskLimitMb ? a.diskLimitMb * kMiB : 0;
  const measured = a.diskUsed !== null && a.diskUsed !== undefined;
  // A deletion that did not finish: its database, site and zone are gone or
  // going, so only deleting it again still works.
  const deleting = a.status === 'deleting';
  const badges = [];
  if (a.status === 'suspended') badges.push(el('span', { class: 'badge over' }, 'suspended'));
  if (deleting) {
    badges.push(el('span', { class: 'badge over', title: 'Its deletion did not finish: delete it again to remove what is left' },
      'being deleted'));
  }
  if (measured && a.diskLimitMb && a.diskUsed / kMiB > a.diskLimitMb) badges.push(el('span', { class: 'badge over' }, 'over disk limit'));
  if (a.dbReadOnly) {
    badges.push(el('span', { class: 'badge over', title: 'Over its database limit: writes fail until it shrinks or the limit is raised' },
      'database read-only'));
  }
  const facts = [a.username, a.php ? `PHP ${a.php}` : 'no PHP',
    measured ? `files ${bytes(a.diskUsed)}${limitBytes ? ` of ${bytes(limitBytes)}` : ''}`
      : `files: measuring…${limitBytes ? ` (limit ${bytes(limitBytes)})` : ''}`];
  if (a.dbSize !== null && a.dbSize !== undefined && !deleting)
    facts.push(`database ${bytes(a.dbSize)}${a.dbLimitMb ? ` of ${bytes(a.dbLimitMb * kMiB)}` : ''}`);
  facts.push(`since ${new Date(a.created * 1000).toLocaleDateString()}`);

  const slot = el('div', null, deleting ? null : panel);
  const manage = el('button', { type: 'button', class: 'link' }, 'Manage');
  manage.addEventListener('click', () => {
    if (slot.firstChild) slot.replaceChildren();
    else slot.replaceChildren(managePanel(view, a, canManage));
  });
  const actions = deleting ? [] : [
    a.siteId ? el('a', { href: `#/visitors?site=${a.siteId}` }, 'Visitors') : null,
    el('a', { href: `#/files?${new URLSearchParams({ user: a.username, path: 'public_html' })}` }, 'Files'),
    el('a', { href: `#/dns?${new URLSearchParams({ zone: a.domain })}` }, 'DNS'),
    manage,
  ];
  if (canManage) {
    const suspended = a.status === 'suspended';
    const toggle = el('button', { type: 'button', class: 'link' }, suspended ? 'Resume' : 'Suspend');
    toggle.addEventListener('click', async () => {
      if (!suspended && !await ask(`Suspend ${a.domain}? The site shows "temporarily unavailable" and logins stop.`)) return;
      listAction(view, toggle, suspended ? 'Resuming…' : 'Suspending…', suspended ? 'resume' : 'suspend', { username: a.username });
    });
    const remove = el('button', { type: 'button', class: 'link danger' }, 'Delete');
    remove.addEventListener('click', async () => {
      const typed = await askTyped(`Delete ${a.domain}? Its files and database are archived first, then removed from the server.\n\nType the account name (${a.username}) to confirm:`, a.username);
      if (typed === null) return;
      listAction(view, remove, 'Deleting…', 'delete', { username: a.username, confirm: typed.trim() },
        deletedText);
    });
    // Suspend and resume are refused while a deletion is unfinished.
    actions.push(deleting ? null : toggle, remove);
  }
  const gone = deleting
    ? el('p', { class: 'muted gone' }, 'Its deletion did not finish, so its site, files, DNS and database cannot be used'
      + (canManage ? ': delete it again to remove what is left.' : '. Ask your host to finish it.'))
    : null;
  return el('li', { class: 'account', 'data-account': a.username },
    el('div', null,
      el('a', { class: 'domain', href: `http://${a.domain}/`, target: '_blank', rel: 'noopener noreferrer' }, a.domain),
      badges),
    el('div', { class: 'muted' }, facts.join(' · ')),
    limitBytes && measured ? meter(a.diskUsed / limitBytes) : null,
    gone,
    el('div', { class: 'actions' }, actions),
    slot);
}

function draw(view, list, quota) {
  const accounts = list.accounts || [];
  const canManage = !!list.canManage;
  // The open Manage panels stay as they are, what was typed in them and
  // not saved included, while the list around them is drawn again.
  const panels = new Map();
  for (const row of view.querySelectorAll('li.account[data-account]')) {
    const panel = row.querySelector('.manage');
    if (panel) panels.set(row.dataset.account, panel);
  }
  // So does a New account form, unless the account it made is ready.
  const form = view.querySelector('form.create');
  // Moving a kept panel into its new row takes the focus out of it.
  const refocus = heldFocus(view);
  const slot = el('div', null, readyCards.get(view) || form);
  const toolbar = el('div', { class: 'toolbar' });
  if (canManage) {
    const add = el('button', { type: 'button', class: 'btn' }, 'New account');
    add.addEventListener('click', () => {
      if (slot.querySelector('form.create')) return;
      readyCards.delete(view);
      slot.replaceChildren(creationForm(view));
      slot.querySelector('input').focus();
    });
    toolbar.append(add);
  }
  toolbar.append(el('span', { class: 'muted' }, `${accounts.length} ${accounts.length === 1 ? 'account' : 'accounts'}`));
  const empty = canManage
    ? 'No hosting accounts yet. Each account gets its own Linux user, website, PHP and a PostgreSQL database that is ready to use.'
    : 'No sites are linked to your login yet.';
  view.replaceChildren(
    toolbar,
    slot,
    quota ? quotaLine(view, quota, canManage) : '',
    accounts.length
      ? el('div', { class: 'card' }, el('ul', { class: 'accounts' }, accounts.map((a) => accountRow(view, a, canManage, panels.get(a.username)))))
      : el('p', { class: 'muted' }, empty));
  refocus();
}

async function refresh(view, { role }) {
  // Only maintainers may read the quota state.
  const maintainer = role === 'maintainer';
  const [list, quota] = await Promise.all([
    api('/api/hosting'),
    maintainer ? apiOrNull('/api/hosting/quota') : null,
  ]);
  if (!visit.here(view) || !list || !list.accounts) return;
  draw(view, list, quota && quota.ok ? quota : null);
}

// An account's Manage panel in the hosting list: SSH keys, database
// password, limits and customer logins.
import { ask, tell } from './dialog.js';
import { poster } from './request.js';
import { copyText, el, errorGoesOnInput, numberField, unreadableNumber } from './util.js';

const post = poster('/api/hosting/');

// A password shown only once, with a button that copies it.
export function secret(text) {
  const copy = el('button', { type: 'button', class: 'btn small secondary' }, 'Copy');
  copy.addEventListener('click', () => copyText(copy, text, 'Select and copy it'));
  return [el('code', { class: 'secret' }, text), ' ', copy];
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
function limitControls(visit, view, a, key, saved) {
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

// `visit`, `view`: the hosting view's; `host.quotasOff()` whether hard
// quotas are known to be off, `host.diskSaved(username)` follows the
// measurement a saved disk limit starts.
export function managePanel(visit, view, a, canManage, host) {
  const keys = el('textarea', { rows: 4, placeholder: 'One public key per line: ssh-ed25519 AAAA… name', 'aria-label': 'SSH keys' });
  const keyStatus = el('p', { class: 'status' }, 'Loading…');
  const saveKeys = el('button', { type: 'button', class: 'btn small' }, 'Save keys');
  // Until the keys are in, what is typed would be lost to them, and a save
  // would drop keys nobody has seen.
  keys.readOnly = true;
  saveKeys.disabled = true;
  errorGoesOnInput(keys, keyStatus);
  post('keys', { username: a.username }).then((r) => {
    if (!visit.here(view)) return;
    if (r.ok) {
      keys.value = r.keys || '';
      keys.readOnly = false;
      saveKeys.disabled = false;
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

  const dbLimit = limitControls(visit, view, a, 'dbLimitMb', (r, mb, status) => {
    say(status, mb === 0 ? 'Saved: no limit.' : 'Saved and being checked now.');
    visit.later(view, 2000);
  });
  const diskLimit = limitControls(visit, view, a, 'diskLimitMb', (r, mb, status) => {
    if (mb === 0) say(status, 'Saved: no limit.');
    else if (r.hard) say(status, 'Saved and enforced: writes past the limit are refused (a warning comes at 90 %).');
    // With hard quotas off no kernel quota was meant to be set.
    else if (r.warning && !host.quotasOff()) say(status, r.warning, true);
    else say(status, 'Saved and being checked now; going over raises an alert.');
    // The row shows the new limit now, and the size the save's measurement
    // finds once it is in.
    host.diskSaved(a.username);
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


// The file manager of one hosting account: list, edit, upload, download,
// rename and delete inside the account's home folder.
import { ask, askText, tell } from './dialog.js';
import { api, poster, reply, send } from './request.js';
import { apiQuery, bytes, el, hashQuery } from './util.js';
import { Visit } from './view.js';

export const title = 'Files';

const post = poster('/api/files/');
const kMaxUpload = 268435456;

const visit = new Visit(show);
export const { mount, unmount } = visit;

function join(folder, name) {
  return folder ? `${folder}/${name}` : name;
}

function place(user, path, edit) {
  const q = new URLSearchParams({ user, path });
  if (edit) q.set('edit', edit);
  return `#/files?${q}`;
}

function crumbs(user, path) {
  const nav = el('nav', { class: 'crumbs', 'aria-label': 'Folder' }, el('a', { href: place(user, '') }, `/home/${user}`));
  let at = '';
  for (const part of path ? path.split('/') : []) {
    at = join(at, part);
    nav.append(' / ', el('a', { href: place(user, at) }, part));
  }
  return nav;
}

async function editor(view, box, user, folder, name) {
  const path = join(folder, name);
  const r = await post('op', { username: user, op: 'read', path });
  if (!visit.here(view)) return;
  if (!r.ok) {
    box.replaceChildren(el('p', { class: 'error' }, r.error));
    return;
  }
  const text = el('textarea', { class: 'code', spellcheck: 'false', 'aria-label': path });
  text.value = r.content;
  let saved = r.content;
  const status = el('span', { class: 'status' });
  const save = async () => {
    const content = text.value;
    const out = await post('op', { username: user, op: 'write', path, content });
    if (out.ok) {
      saved = content;
      status.className = 'status';
      status.textContent = `Saved ${new Date().toLocaleTimeString()}`;
    } else {
      status.className = 'status error';
      status.textContent = out.error;
    }
  };
  text.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
      event.preventDefault();
      save();
    }
  });
  const button = el('button', { type: 'button', class: 'btn' }, 'Save');
  button.addEventListener('click', save);
  // The shell asks before any way out while changes are unsaved.
  visit.guard(view, () => (text.value === saved ? '' : 'Discard the unsaved changes?'));
  box.replaceChildren(el('div', { class: 'card editor' },
    el('div', { class: 'card-head' }, el('h2', null, path), el('a', { href: place(user, folder) }, 'Close')),
    text,
    el('div', { class: 'actions' }, button, status)));
}

async function listing(view, box, user, folder, message) {
  const d = await api(`/api/files?${apiQuery({ user, path: folder })}`);
  if (!visit.here(view)) return;
  if (!d || !d.ok) {
    box.replaceChildren(el('p', { class: 'error' }, d ? d.error : ''));
    return;
  }
  const reload = (text) => listing(view, box, user, folder, text).catch(() => {});
  const run = async (body) => {
    const r = await post('op', { username: user, ...body });
    if (!visit.here(view)) return r;
    if (!r.ok) await tell(r.error);
    reload();
    return r;
  };
  const status = el('p', { class: 'status' }, message || '');
  const picker = el('input', { type: 'file', multiple: true, hidden: true });
  const upload = async (list) => {
    const files = [...list];
    if (!files.length) return;
    const problems = [];
    let uploaded = 0;
    for (let i = 0; i < files.length; i += 1) {
      const f = files[i];
      if (f.size > kMaxUpload) {
        problems.push(`${f.name} is over 256 MB; use SFTP for big files.`);
        status.textContent = problems.at(-1);
        continue;
      }
      status.textContent = `Uploading ${f.name} (${i + 1} of ${files.length})…`;
      let r;
      try {
        r = await reply(await send(`/api/files/upload?${apiQuery({ user, path: join(folder, f.name) })}`, f));
      } catch {
        r = { ok: false, error: 'cannot reach the server' };
      }
      if (!r.ok) {
        problems.push(`${f.name}: ${r.error}`);
        status.textContent = problems.at(-1);
        break;
      }
      uploaded += 1;
    }
    let done = '';
    if (uploaded === files.length) done = files.length === 1 ? `Uploaded ${files[0].name}.` : `Uploaded ${files.length} files.`;
    else if (uploaded) done = `Uploaded ${uploaded} of ${files.length} files.`;
    if (visit.here(view)) reload([done, ...problems].filter(Boolean).join(' '));
  };
  picker.addEventListener('change', () => {
    upload(picker.files);
    picker.value = '';
  });
  const uploadButton = el('button', { type: 'button', class: 'btn small' }, 'Upload');
  uploadButton.addEventListener('click', () => picker.click());
  const newFolder = el('button', { type: 'button', class: 'btn small secondary' }, 'New folder');
  newFolder.addEventListener('click', async () => {
    const name = (await askText('New folder name:') || '').trim();
    if (name) run({ op: 'mkdir', path: join(folder, name) });
  });
  const newFile = el('button', { type: 'button', class: 'btn small secondary' }, 'New file');
  newFile.addEventListener('click', async () => {
    const name = (await askText('New file name (e.g. index.php):') || '').trim();
    if (!name) return;
    const r = await post('op', { username: user, op: 'write', path: join(folder, name), content: '' });
    if (!visit.here(view)) return;
    if (r.ok) {
      location.hash = place(user, folder, name);
    } else {
      await tell(r.error);
      reload();
    }
  });

  const entries = d.entries || [];
  const rows = entries.map((e) => {
    const path = join(folder, e.name);
    const link = e.dir ? el('a', { href: place(user, path) }, `${e.name}/`) : el('a', { href: place(user, folder, e.name) }, e.name);
    const rename = el('button', { type: 'button', class: 'link small' }, 'Rename');
    rename.addEventListener('click', async () => {
      const to = (await askText(`Rename ${e.name} to:`) || '').trim();
      if (to) run({ op: 'rename', path, to: join(folder, to) });
    });
    const remove = el('button', { type: 'button', class: 'link small danger' }, 'Delete');
    remove.addEventListener('click', async () => {
      if (await ask(e.dir ? `Delete the folder ${e.name} and everything in it?` : `Delete ${e.name}?`)) run({ op: 'delete', path });
    });
    return el('tr', null,
      el('td', { class: 'name' }, link, e.link ? ' (link)' : null),
      el('td', { class: 'num' }, e.dir ? '' : bytes(e.size)),
      el('td', { class: 'col-mtime' }, new Date(e.mtime * 1000).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' })),
      el('td', { class: 'col-mode mono' }, e.mode),
      el('td', null, el('span', { class: 'actions' },
        e.dir ? null : el('a', { class: 'small', href: `/api/files/download?${apiQuery({ user, path })}` }, 'Download'),
        rename, remove)));
  });

  const card = el('div', { class: 'card drop' },
    el('div', { class: 'toolbar' }, uploadButton, newFolder, newFile, picker),
    entries.length
      ? el('div', { class: 'scroll' }, el('table', { class: 'records files' },
        el('thead', null, el('tr', null, el('th', null, 'Name'), el('th', { class: 'num' }, 'Size'),
          el('th', { class: 'col-mtime' }, 'Modified'), el('th', { class: 'col-mode' }, 'Mode'), el('th'))),
        el('tbody', null, rows)))
      : el('p', { class: 'muted' }, 'This folder is empty.'),
    status,
    d.truncated ? el('p', { class: 'muted' }, 'Showing the first 5000 entries.') : null);
  card.addEventListener('dragover', (event) => {
    event.preventDefault();
    card.classList.add('over');
  });
  card.addEventListener('dragleave', () => card.classList.remove('over'));
  card.addEventListener('drop', (event) => {
    event.preventDefault();
    card.classList.remove('over');
    if (event.dataTransfer && event.dataTransfer.files.length) upload(event.dataTransfer.files);
  });
  box.replaceChildren(card);
}

function show(view, { setTitle }) {
  const q = hashQuery();
  const user = q.get('user');
  if (!user) {
    view.replaceChildren(el('p', null, 'Open the file manager from an account on the ', el('a', { href: '#/hosting' }, 'Hosting'), ' page.'));
    return undefined;
  }
  const folder = (q.get('path') || '').replace(/^\/+|\/+$/g, '');
  const edit = q.get('edit');
  setTitle(`Files · ${user}`);
  const box = el('div');
  view.replaceChildren(crumbs(user, folder), box);
  return edit ? editor(view, box, user, folder, edit) : listing(view, box, user, folder);
}

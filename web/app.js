// The shell: who is signed in, sign-out and the hash router.
import * as overview from './overview.js';
import * as visitors from './visitors.js';
import * as search from './search.js';
import * as health from './health.js';
import * as hosting from './hosting.js';
import * as dns from './dns.js';
import * as files from './files.js';
import * as security from './security.js';
import * as backups from './backups.js';
import * as account from './account.js';
import { api, send } from './request.js';

const views = { overview, visitors, search, health, hosting, dns, files, security, backups, account };
const customerViews = new Set(['hosting', 'visitors', 'dns', 'files', 'account']);

let role = 'customer';
let current = null;

function chooseView() {
  const hash = location.hash.replace(/^#\/?/, '');
  let name = hash.split('?')[0];
  if (!name) name = role === 'maintainer' ? 'overview' : 'hosting';
  if (!Object.hasOwn(views, name)) name = 'overview';
  if (role !== 'maintainer' && !customerViews.has(name)) name = 'hosting';
  return name;
}

function route() {
  const name = chooseView();
  const mod = views[name];
  if (current && current.unmount) current.unmount();
  current = mod;
  for (const link of document.querySelectorAll('.nav a[data-view]'))
    link.classList.toggle('active', link.dataset.view === name);
  const title = document.getElementById('title');
  title.textContent = mod.title;
  // Each mount gets a fresh box in the view area, so that a view's late
  // reply can tell its own mount from a later one of the same view.
  const box = document.createElement('div');
  box.className = 'view-box';
  document.getElementById('view').replaceChildren(box);
  const mounted = mod.mount(box, { role, setTitle: (text) => { title.textContent = text; } });
  if (mounted && mounted.catch) {
    mounted.catch((e) => {
      if (e.message !== 'signed out') throw e;
    });
  }
}

document.getElementById('signout').addEventListener('click', async () => {
  await send('/api/logout').catch(() => null);
  location.replace('/login');
});

async function start() {
  const me = await api('/api/me');
  role = me.user.role === 'maintainer' ? 'maintainer' : 'customer';
  document.body.dataset.role = role;
  document.getElementById('user').textContent =
    role === 'maintainer' ? `${me.user.name} (${me.user.role})` : me.user.name;
  document.getElementById('foot').textContent =
    `Kovodesk ${me.version} · IP-to-country data by DB-IP (CC BY 4.0)`;
  window.addEventListener('hashchange', route);
  route();
}

start().catch((e) => {
  if (e.message !== 'signed out') throw e;
});

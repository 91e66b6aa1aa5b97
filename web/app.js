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
import { ask } from './dialog.js';
import { api, send, toSignIn } from './request.js';
import { leaveQuestion } from './view.js';

const views = { overview, visitors, search, health, hosting, dns, files, security, backups, account };
const customerViews = new Set(['hosting', 'visitors', 'dns', 'files', 'account']);

let role = 'customer';
let current = null;
// The address the shown view was mounted at, and the number of its history
// entry. Every entry the panel shows is numbered, so that a way out by Back
// or Forward can be undone by going as many steps the other way.
let shownUrl = '';
let shownPlace = 0;
// The address a way out the user agreed to goes to: it is not asked again.
let agreed = '';
let signingOut = false;

function entryPlace() {
  const at = history.state && history.state.kovoPlace;
  return Number.isInteger(at) ? at : null;
}

function chooseView() {
  const hash = location.hash.replace(/^#\/?/, '');
  let name = hash.split('?')[0];
  if (!name) name = role === 'maintainer' ? 'overview' : 'hosting';
  if (!Object.hasOwn(views, name)) name = 'overview';
  if (role !== 'maintainer' && !customerViews.has(name)) name = 'hosting';
  return name;
}

function route() {
  // A new entry lies one step past the one it was opened from.
  if (entryPlace() === null) history.replaceState({ ...history.state, kovoPlace: shownPlace + 1 }, '');
  shownPlace = entryPlace();
  shownUrl = location.href;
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

// Goes `steps` through the history and resolves once there.
function travel(steps) {
  return new Promise((resolve) => {
    window.addEventListener('hashchange', resolve, { once: true });
    history.go(steps);
  });
}

// A change of the hash (a link, Back, Forward, the address bar) while the
// view holds unsaved work: the page goes back to the view, asks, and goes on
// only on OK.
async function hashChanged() {
  if (location.href === shownUrl) return;
  const question = location.href === agreed ? '' : leaveQuestion();
  agreed = '';
  if (!question) {
    route();
    return;
  }
  const target = location.href;
  const at = entryPlace();
  const steps = at === null ? 1 : at - shownPlace;
  await travel(-steps);
  if (!await ask(question)) return;
  agreed = target;
  history.go(steps);
}

// A reload or closing the tab: the browser asks in its own words.
window.addEventListener('beforeunload', (event) => {
  if (signingOut || !leaveQuestion()) return;
  event.preventDefault();
  event.returnValue = '';
});

document.getElementById('signout').addEventListener('click', async () => {
  const question = leaveQuestion();
  if (question && !await ask(question)) return;
  signingOut = true;
  await send('/api/logout').catch(() => null);
  toSignIn();
});

async function start() {
  const me = await api('/api/me');
  role = me.user.role === 'maintainer' ? 'maintainer' : 'customer';
  document.body.dataset.role = role;
  document.getElementById('user').textContent =
    role === 'maintainer' ? `${me.user.name} (${me.user.role})` : me.user.name;
  document.getElementById('foot').textContent =
    `Kovodesk ${me.version} · IP-to-country data by DB-IP (CC BY 4.0)`;
  window.addEventListener('hashchange', hashChanged);
  route();
}

start().catch((e) => {
  if (e.message !== 'signed out') throw e;
});

// The firewall, sign-in protection by fail2ban, package updates and the
// server restart, all done by the agent.
import * as dialog from './dialog.js';
import { api, apiOrNull, poster } from './request.js';
import { breakable, el, errorGoesOnInput, localTime, redraw } from './util.js';
import { Visit } from './view.js';

export const title = 'Security';

const post = poster('/api/security/');
const kPollMs = 3000;
// An address breaks after its dots and colons, but for the colon of a port
// range (60000:61000) after it; a range's prefix length ("/24") goes whole
// onto the next line.
const kAddressBreaks = /(?<=\.)(?=.)|(?<=:)(?=[\da-f]*:)|(?=\/)/i;
// A rule's To breaks after the dots and colons of its address and between
// the ports of a list.
const kPortBreaks = /(?<=[.,/])(?=.)|(?<=:)(?=[\da-f]*:)/i;
// A port range (60000:61000), never an address's groups (1234:5678:...).
const kPortRange = /((?<![\w:])\d+:\d+(?![\w:]))/;

// A rule's text as `breakable` gives it, each port range held as one box
// that breaks inside only when wider than its column.
function ruleText(text, breaks) {
  return String(text).split(kPortRange).map((piece, i) => (i % 2 ? el('span', { class: 'word' }, piece) : breakable(piece, breaks)));
}

const visit = new Visit(refresh);
export const { mount, unmount } = visit;

function badge(text, on) {
  return el('span', { class: on ? 'badge on' : 'badge' }, text);
}

function heading(text, mark) {
  return el('div', { class: 'card-head' }, el('h2', null, text, mark));
}

// A button that posts one action, reads "Working…" meanwhile and then shows
// the error or refreshes the view.
function actionButton(view, text, action, body, { className = 'btn small', ask } = {}) {
  const button = el('button', { type: 'button', class: className }, text);
  button.addEventListener('click', async () => {
    if (ask && !await dialog.ask(ask)) return;
    button.disabled = true;
    button.textContent = 'Working…';
    const r = await post(action, body);
    if (!visit.here(view)) return;
    button.disabled = false;
    button.textContent = text;
    if (!r.ok) await dialog.tell(r.error);
    else visit.refresh(view);
  });
  return button;
}

function deleteWarning(rule) {
  // A rule to one address of the server names its port after the address.
  const to = rule.replace(/^(?:[\d.]+|[\da-f]*:[\da-f:.]*)(?:\/\d+)? (?=\d)/i, '');
  if (/^(80|443)\//.test(to)) return 'The websites, and this panel, stop being reachable on that port.';
  if (/^53(\D|$)/.test(to)) return 'This server stops answering DNS for its zones.';
  return '';
}

function firewallCard(view, fw, canManage) {
  const body = [heading('Firewall', badge(fw.active ? 'on' : 'off', fw.active))];
  if (!fw.active) {
    body.push(
      el('p', null, 'Everything that listens on this server can be reached from the internet. Turning the firewall on blocks all incoming connections except the ones allowed below.'),
      el('p', null, `It always allows SSH (port ${fw.sshPort}, the one sshd really uses), the websites (80, 443) and DNS (53) when PowerDNS runs, so you and your customers keep access.`));
    if (canManage) body.push(actionButton(view, 'Turn the firewall on', 'firewall/enable', {}));
    return el('div', { class: 'card' }, body);
  }
  body.push(el('p', null, 'Incoming connections are blocked unless a rule below allows them. Outgoing ones are not limited.'));
  const rows = (fw.rules || []).map((r) => {
    let last = null;
    if (r.ssh) {
      last = el('span', { class: 'muted', title: 'Deleting this could lock you out of SSH' }, 'SSH · kept');
    } else if (canManage) {
      const warning = deleteWarning(r.to);
      last = actionButton(view, 'Delete', 'firewall/delete', { number: r.number }, {
        className: 'link small danger',
        ask: `Stop allowing ${r.to} from ${r.from}?${warning ? `\n\n${warning}` : ''}`,
      });
    }
    return el('tr', null,
      el('td', null, ruleText(r.to, kPortBreaks), r.comment ? el('div', { class: 'muted comment' }, r.comment) : null),
      el('td', null, r.action), el('td', null, ruleText(r.from, kAddressBreaks)),
      el('td', null, last));
  });
  body.push(el('div', { class: 'scroll' }, el('table', { class: 'records rules' },
    el('thead', null, el('tr', null, el('th', null, 'To'), el('th', null, 'Action'), el('th', null, 'From'), el('th'))),
    el('tbody', null, rows))));
  if (canManage) {
    const port = el('input', { type: 'number', min: 1, max: 65535, placeholder: 'port', required: true, 'aria-label': 'Port' });
    const proto = el('select', { 'aria-label': 'Protocol' }, ['tcp', 'udp', 'both'].map((p) => el('option', { value: p }, p)));
    const from = el('input', { placeholder: 'from anywhere', 'aria-label': 'From address or range' });
    const allow = el('button', { type: 'submit', class: 'btn small' }, 'Allow');
    const error = el('p', { class: 'error' });
    const form = el('form', { class: 'inline-form allow' }, port, proto, from, allow);
    errorGoesOnInput(form, error);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      error.textContent = '';
      allow.disabled = true;
      allow.textContent = 'Working…';
      const r = await post('firewall/allow', { port: Number(port.value), proto: proto.value, from: from.value.trim() });
      if (!visit.here(view)) return;
      allow.disabled = false;
      allow.textContent = 'Allow';
      if (!r.ok) {
        error.textContent = r.error;
        return;
      }
      // The form outlives the list's refresh, so what it allowed is cleared.
      form.reset();
      visit.refresh(view);
    });
    body.push(el('div', { 'data-keep': 'allow' }, form, error), el('details', null, el('summary', null, 'Turn the firewall off'),
      el('p', null, 'Everything listening becomes reachable from the internet again.'),
      actionButton(view, 'Turn it off', 'firewall/disable', {}, { className: 'btn small secondary', ask: 'Turn the firewall off?' })));
  }
  return el('div', { class: 'card' }, body);
}

const kJailNames = { sshd: 'SSH', 'kovo-web': 'This panel' };

function fail2banCard(view, f2b, yourAddress, canManage) {
  const on = !!(f2b.installed && f2b.running);
  const body = [heading('Sign-in protection (fail2ban)', badge(on ? 'on' : 'off', on))];
  if (!on) {
    body.push(el('p', null, 'Blocks an address for an hour after 5 failed sign-ins within 10 minutes, for SSH and for this panel.'));
    if (canManage) body.push(actionButton(view, 'Turn it on', 'fail2ban/enable', {}));
    return el('div', { class: 'card' }, body);
  }
  body.push(el('p', null, '5 failed sign-ins within 10 minutes block the address for an hour.'));
  for (const j of f2b.jails || []) {
    const banned = j.banned || [];
    body.push(el('section', { class: 'jail' },
      el('h3', null, Object.hasOwn(kJailNames, j.name) ? kJailNames[j.name] : j.name),
      el('p', { class: 'muted' }, `${j.failed} ${j.failed === 1 ? 'address is' : 'addresses are'} failing right now · ${j.totalBanned} blocked since fail2ban started`),
      banned.length
        ? el('ul', { class: 'svc' }, banned.map((ip) => el('li', null,
          el('code', null, ip),
          ip === yourAddress ? el('span', { class: 'badge over' }, 'that is you') : null,
          canManage ? actionButton(view, 'Unblock', 'fail2ban/unban', { jail: j.name, ip }, { className: 'link small' }) : null)))
        : el('p', { class: 'muted' }, 'Nobody is blocked.')));
  }
  return el('div', { class: 'card' }, body);
}

function updatesCard(view, u, canManage) {
  let mark = 'up to date';
  if (u.running) mark = 'installing…';
  else if (u.security) mark = `${u.security} security`;
  else if (u.updates) mark = `${u.updates} waiting`;
  const body = [heading('Updates', badge(mark, !u.running && !u.updates))];
  body.push(el('p', null, u.updates
    ? `${u.updates} package ${u.updates === 1 ? 'update' : 'updates'} waiting, ${u.security} of them security fixes.`
    : 'All packages are up to date.',
  ' ', u.lastCheck ? `Last checked ${localTime(u.lastCheck)}.` : 'Not checked yet.'));
  if (u.rebootRequired) {
    const packages = (u.rebootPackages || []).length ? u.rebootPackages.join(', ') : 'updates';
    body.push(el('p', null, el('strong', null, 'A restart is needed'), ` to finish installing ${packages} (usually a new kernel).`));
  }
  if (canManage && !u.running) {
    const buttons = [];
    if (u.security) buttons.push(actionButton(view, 'Install security updates', 'updates/install', { mode: 'security' }));
    if (u.updates) buttons.push(actionButton(view, 'Install all updates', 'updates/install', { mode: 'all' }, { className: 'btn small secondary' }));
    buttons.push(actionButton(view, 'Check now', 'updates/refresh', {}, { className: 'btn small secondary' }));
    const reboot = el('button', { type: 'button', class: 'link danger' }, 'Restart server');
    const rebootStatus = el('span', { class: 'status' });
    reboot.addEventListener('click', async () => {
      const typed = await dialog.askTyped(`Restart the server? Every site, database and this panel are down for a minute or two.\n\nType the server's name (${u.hostname}) to confirm:`, u.hostname);
      if (typed === null) return;
      const r = await post('system/reboot', { confirm: typed });
      if (!visit.here(view)) return;
      rebootStatus.className = r.ok ? 'status' : 'status error';
      rebootStatus.textContent = r.ok ? 'Restarting in 5 seconds. Reload this page in a couple of minutes.' : r.error;
    });
    buttons.push(reboot, rebootStatus);
    body.push(el('div', { class: 'actions' }, buttons));
  }
  if (u.running || u.log) {
    const log = el('pre', { class: 'upgrade-log' }, u.log || '');
    const box = el('details', { open: !!u.running }, el('summary', null, u.running ? 'Progress' : 'Last update run'), log);
    box.addEventListener('toggle', () => { log.scrollTop = log.scrollHeight; });
    body.push(box);
  }
  const packages = u.packages || [];
  if (packages.length) {
    body.push(el('details', null, el('summary', null, 'Waiting packages'),
      el('ul', { class: 'packages' }, packages.map((p) => el('li', null,
        el('strong', null, p.name), ` ${p.from} → ${p.to}`, p.security ? el('span', { class: 'badge over' }, 'security') : null)))));
  }
  const auto = el('input', { type: 'checkbox', checked: !!u.automatic, disabled: !canManage });
  const autoError = el('span', { class: 'error' });
  auto.addEventListener('change', async () => {
    const on = auto.checked;
    autoError.textContent = '';
    const r = await post('updates/automatic', { on });
    if (!visit.here(view)) return;
    if (!r.ok) {
      autoError.textContent = r.error;
      auto.checked = !on;
    }
  });
  body.push(el('label', { class: 'check' }, auto, ' Install security updates automatically every day (Ubuntu unattended-upgrades)'), autoError);
  return el('div', { class: 'card' }, body);
}

async function refresh(view) {
  const [s, u] = await Promise.all([api('/api/security'), apiOrNull('/api/updates')]);
  if (!visit.here(view) || !s) return;
  if (!s.ok) {
    view.replaceChildren(el('p', { class: 'error' }, `Agent: ${s.error}`));
    return;
  }
  const canManage = !!s.canManage;
  redraw(view,
    el('div', { class: 'grid' },
      firewallCard(view, s.firewall || {}, canManage),
      fail2banCard(view, s.fail2ban || {}, s.yourAddress, canManage),
      u && u.ok ? updatesCard(view, u, canManage) : null),
    el('p', { class: 'muted' }, `You are connecting from ${s.yourAddress}.`));
  // The newest lines of a log are the ones to see.
  for (const log of view.querySelectorAll('.upgrade-log')) log.scrollTop = log.scrollHeight;
  if (u && u.ok && u.running) visit.poll(view, kPollMs);
}

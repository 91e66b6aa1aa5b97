// DNS zones and their records, served by this server's PowerDNS.
import { ask, askTyped, tell } from './dialog.js';
import { api, poster } from './request.js';
import { breakable, el, errorGoesOnInput, hashQuery, numberField, plural, unreadableNumber } from './util.js';
import { Visit } from './view.js';

export const title = 'DNS';

const post = poster('/api/dns/');
const kPlaceholders = {
  A: '203.0.113.10',
  AAAA: '2001:db8::10',
  CNAME: 'example.com',
  MX: '10 mail.example.com',
  TXT: 'v=spf1 mx -all',
  NS: 'ns1.example.com',
  SRV: '10 5 5060 sip.example.com',
  CAA: '0 issue "letsencrypt.org"',
};
const kDefaultTtl = 3600;
const kMinTtl = 60;
const kMaxTtl = 604800;
const kTtlRange = `TTL: ${kMinTtl} to ${kMaxTtl} seconds`;

const visit = new Visit(refresh);
export const { mount, unmount } = visit;

// A record's name as it is written inside its zone.
function relative(name, zone) {
  if (name === zone) return '@';
  if (name.endsWith(`.${zone}`)) return name.slice(0, -(zone.length + 1));
  return name;
}

function zoneLink(name) {
  return `#/dns?${new URLSearchParams({ zone: name })}`;
}

function note(d) {
  const servers = d.nameservers || [];
  if (servers.length === 0) {
    return el('p', { class: 'error' }, 'Set ', el('code', null, 'nameservers'), ' under ', el('code', null, '[dns]'),
      ' in the configuration file (for example ', el('code', null, 'nameservers = ns1.example.com, ns2.example.com'),
      ') before adding zones.');
  }
  const names = [];
  servers.forEach((s, i) => names.push(i ? ' and ' : '', el('code', null, s)));
  return el('p', { class: 'muted' }, 'For a domain to use these records, set its name servers at the registrar to ', names, '.');
}

function zoneList(view, d) {
  const parts = [note(d)];
  if (d.canManage) {
    const where = [d.ipv4, d.ipv6].filter(Boolean).join(' and ') || 'this server';
    const zone = el('input', { required: true, 'aria-label': 'Domain', placeholder: 'example.com', autocomplete: 'off' });
    const defaults = el('input', { type: 'checkbox', checked: true });
    const error = el('p', { class: 'error' });
    const form = el('form', { class: 'card' },
      el('h2', null, 'Add a zone'),
      el('div', { class: 'inline-form' }, zone, el('button', { type: 'submit', class: 'btn' }, 'Add')),
      el('label', { class: 'check' }, defaults, ` Point the domain and www at ${where}`),
      error);
    errorGoesOnInput(form, error);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      error.textContent = '';
      const r = await post('zone/create', { zone: zone.value, defaults: defaults.checked });
      if (!visit.here(view)) return;
      if (!r.ok) error.textContent = r.error;
      else location.hash = zoneLink(zone.value.trim().toLowerCase().replace(/\.$/, ''));
    });
    parts.push(form);
  }
  const zones = d.zones || [];
  parts.push(zones.length
    ? el('div', { class: 'card' }, el('ul', { class: 'svc zones' }, zones.map((z) => el('li', null,
      el('a', { href: zoneLink(z.name) }, z.name),
      el('span', { class: 'muted' }, `${plural(z.records, 'record', 'records')}${z.account ? ` · hosting account ${z.account}` : ''}`)))))
    : el('p', { class: 'muted' }, 'No zones yet. New hosting accounts get one automatically.'));
  view.replaceChildren(...parts);
}

function zonePage(view, d, z) {
  const zone = z.name;
  const canEdit = d.canManage || d.canEditRecords;
  const types = z.types || [];
  const name = el('input', { placeholder: '@ or www', 'aria-label': 'Name', autocomplete: 'off' });
  const type = el('select', { 'aria-label': 'Type' }, types.map((t) => el('option', { value: t }, t)));
  const content = el('input', { 'aria-label': 'Value', autocomplete: 'off', required: true });
  const ttl = numberField({ min: kMinTtl, max: kMaxTtl, value: kDefaultTtl, 'aria-label': 'TTL' });
  const submit = el('button', { type: 'submit', class: 'btn' }, 'Add record');
  const cancel = el('button', { type: 'button', class: 'link', hidden: true }, 'Cancel');
  const error = el('p', { class: 'error' });
  let editing = 0;
  const placeholder = () => { content.placeholder = kPlaceholders[type.value] || ''; };
  type.addEventListener('change', placeholder);
  placeholder();
  const reset = () => {
    editing = 0;
    name.value = '';
    type.selectedIndex = 0;
    content.value = '';
    ttl.value = kDefaultTtl;
    submit.textContent = 'Add record';
    cancel.hidden = true;
    error.textContent = '';
    placeholder();
  };
  cancel.addEventListener('click', reset);

  const rows = (z.records || []).map((r) => {
    let actions;
    if (r.type === 'SOA') {
      actions = el('span', { class: 'muted' }, 'managed');
    } else if (canEdit) {
      const edit = el('button', { type: 'button', class: 'link small' }, 'Edit');
      edit.addEventListener('click', () => {
        editing = r.id;
        name.value = relative(r.name, zone);
        type.value = r.type;
        content.value = r.content;
        ttl.value = r.ttl;
        submit.textContent = 'Save';
        cancel.hidden = false;
        error.textContent = '';
        placeholder();
        content.focus();
      });
      const remove = el('button', { type: 'button', class: 'link small danger' }, 'Delete');
      remove.addEventListener('click', async () => {
        if (!await ask(`Delete ${r.type} ${relative(r.name, zone)} → ${r.content}?`)) return;
        const out = await post('record/delete', { zone, id: r.id });
        if (!visit.here(view)) return;
        if (!out.ok) {
          await tell(out.error);
          return;
        }
        // Only its row goes: a record being typed into the form below stays.
        remove.closest('tr').remove();
        if (editing === r.id) reset();
      });
      actions = el('span', { class: 'actions' }, edit, remove);
    }
    return el('tr', null,
      el('td', null, el('span', null, breakable(relative(r.name, zone)))),
      el('td', { class: 'type' }, r.type),
      el('td', { class: 'value' }, breakable(r.content)),
      el('td', { class: 'num col-ttl' }, r.ttl),
      el('td', { class: 'act' }, actions));
  });

  const form = el('form', { class: 'record-form' },
    el('div', { class: 'inline-form' }, name, type, content, el('label', { class: 'inline-label' }, 'TTL', ttl), submit, cancel),
    error);
  errorGoesOnInput(form, error);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (unreadableNumber(ttl)) {
      error.textContent = kTtlRange;
      return;
    }
    error.textContent = '';
    const r = await post('record/save', {
      zone, id: editing, name: name.value, type: type.value, content: content.value, ttl: Number(ttl.value),
    });
    if (!visit.here(view)) return;
    if (!r.ok) error.textContent = r.error;
    else visit.refresh(view);
  });

  const toolbar = el('div', { class: 'toolbar' }, el('a', { href: '#/dns' }, '← All zones'), el('strong', null, zone));
  if (d.canManage) {
    const drop = el('button', { type: 'button', class: 'link danger' }, 'Delete zone');
    drop.addEventListener('click', async () => {
      const typed = await askTyped(`Delete the whole zone ${zone}? This server stops answering for it at once.\n\nType the domain to confirm:`, zone, { anyCase: true });
      if (typed === null) return;
      const r = await post('zone/delete', { zone, confirm: typed });
      if (!visit.here(view)) return;
      if (!r.ok) await tell(r.error);
      else location.hash = '#/dns';
    });
    toolbar.append(drop);
  }
  view.replaceChildren(
    toolbar,
    note(d),
    el('div', { class: 'card' },
      el('div', { class: 'scroll' }, el('table', { class: 'records zone' },
        el('thead', null, el('tr', null, el('th', null, 'Name'), el('th', null, 'Type'), el('th', null, 'Value'),
          el('th', { class: 'num col-ttl' }, 'TTL'), el('th'))),
        el('tbody', null, rows))),
      canEdit ? form : null,
      el('p', { class: 'muted' }, 'Saved records are live on this server at once. Resolvers elsewhere may keep an old answer for up to its TTL.')));
}

async function refresh(view) {
  const d = await api('/api/dns');
  if (!visit.here(view) || !d) return;
  if (!d.available) {
    view.replaceChildren(el('p', { class: 'muted' }, 'PowerDNS is not set up on this server. Running install.sh again sets it up.'));
    return;
  }
  const zone = hashQuery().get('zone');
  if (!zone) {
    zoneList(view, d);
    return;
  }
  const z = await api(`/api/dns/zone?${new URLSearchParams({ name: zone })}`);
  if (!visit.here(view)) return;
  if (!z || z.error || !z.name) {
    view.replaceChildren(el('p', null, `No zone ${zone}. `, el('a', { href: '#/dns' }, 'All zones')));
    return;
  }
  zonePage(view, d, z);
}

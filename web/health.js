// Server health: the latest sample, services, disks, PostgreSQL, notification
// channels, history charts and recent alerts.
import { areaChart, Charts } from './chart.js';
import { ask, tell } from './dialog.js';
import { api, send } from './request.js';
import { alertBanner, bytes, card, diskShare, duration, el, localTime, meter, number, plural, redraw, segmented, table, tile } from './util.js';
import { Visit } from './view.js';

export const title = 'Server health';

const kRefreshMs = 30000;
const kRanges = [['1h', '1h', '1 hour'], ['6h', '6h', '6 hours'], ['24h', '24h', '24 hours'], ['7d', '7d', '7 days'], ['30d', '30d', '30 days']];
const kSeries = [
  ['cpu', 'CPU busy', 'percent'],
  ['iowait', 'Waiting for disk', 'percent'],
  ['memory', 'Memory used', 'percent'],
  ['swap', 'Swap used', 'percent'],
  ['load', 'Load (1 min)', 'number', ''],
  ['temp', 'CPU temperature (°C)', 'number', '°C'],
  ['netRx', 'Network in', 'bytes'],
  ['netTx', 'Network out', 'bytes'],
  ['diskRead', 'Disk reads', 'bytes'],
  ['diskWrite', 'Disk writes', 'bytes'],
  ['pgConnections', 'PostgreSQL connections', 'number', ''],
  ['pgTps', 'PostgreSQL transactions per second', 'number', '/s'],
  ['apacheRps', 'Apache requests per second', 'number', '/s'],
  ['apacheBusy', 'Apache busy workers', 'number', ''],
  ['apacheBps', 'Apache sent', 'bytes'],
];
const kRateUnits = [[1024 ** 3, 'GB/s'], [1024 ** 2, 'MB/s'], [1024, 'KB/s'], [1, 'B/s']];
const kUnknownMemory = 2 ** 62;

let range = '24h';
const charts = new Charts();

const visit = new Visit(refresh, () => charts.stop());
export const { mount, unmount } = visit;

function kv(pairs) {
  return el('dl', { class: 'kv' }, pairs.map(([k, v]) => [el('dt', null, k), el('dd', null, v)]));
}

function tiles(s, system) {
  const used = (s.memTotalKb - s.memAvailKb) * 1024;
  const total = s.memTotalKb * 1024;
  let memNote = `${bytes(used)} of ${bytes(total)}`;
  if (s.swapTotalKb)
    memNote += ` · swap ${Math.round(((s.swapTotalKb - (s.swapFreeKb ?? 0)) / s.swapTotalKb) * 100)}%`;
  const load = s.load || [0, 0, 0];
  const list = [
    tile('CPU', s.cpu === null ? '–' : `${Math.round(s.cpu)}%`, s.iowait === null ? 'measuring…' : `${s.iowait.toFixed(1)}% waiting for disk`),
    tile('Memory', `${total > 0 ? Math.round((used / total) * 100) : 0}%`, memNote),
    tile('Load', Number(load[0]).toFixed(2),
      system && system.ok ? `${Number(load[1]).toFixed(2)} · ${Number(load[2]).toFixed(2)} · ${plural(system.cpus, 'CPU', 'CPUs')}` : null),
    tile('Network in', s.netRx === null ? '–' : `${bytes(s.netRx)}/s`,
      `per second · ${s.netTx === null ? '–' : `${bytes(s.netTx)}/s`} out`),
  ];
  if ('apacheSlots' in s && s.apacheSlots !== null && s.apacheSlots !== undefined) {
    const rps = s.apacheRps === null ? '–' : s.apacheRps < 10 ? s.apacheRps.toFixed(1) : String(Math.round(s.apacheRps));
    list.push(tile('Web requests', rps, `per second · ${s.apacheBusy} of ${s.apacheSlots} workers busy`));
  }
  if (s.temp !== null && s.temp !== undefined) list.push(tile('CPU temperature', `${Math.round(s.temp)} °C`, 'hottest sensor'));
  return el('div', { class: 'tiles' }, list);
}

function restartLink(view, svc) {
  const link = el('button', { type: 'button', class: 'link small', title: `Restart ${svc.name}` }, 'Restart');
  link.addEventListener('click', async () => {
    if (!await ask(`Restart ${svc.name}?`)) return;
    link.disabled = true;
    link.textContent = 'Restarting…';
    let out = {};
    let status = 0;
    try {
      const res = await send('/api/services/restart', { name: svc.name });
      status = res.status;
      out = await res.json().catch(() => ({}));
    } catch {
      out = { error: 'cannot reach the server' };
    }
    if (!out.ok) await tell(`Could not restart ${svc.name}: ${out.error || status}`);
    if (!visit.here(view)) return;
    visit.later(view, out.queued ? 3000 : 500);
  });
  return link;
}

function servicesCard(view, reply, canRestart) {
  if (!reply || !reply.ok) return card('Services', el('p', { class: 'error' }, `Agent: ${reply ? reply.error : 'no answer'}`));
  return card('Services', el('ul', { class: 'svc' }, (reply.services || []).map((s) => {
    const details = [];
    if (!s.loaded) details.push('not installed');
    else if (!s.active) details.push(`stopped (${s.sub})`);
    else if (s.sub === 'exited') details.push('ready');
    else details.push(s.sub);
    if (s.active && s.since) details.push(`up ${duration(Date.now() / 1000 - s.since)}`);
    if (s.memory > 0 && s.memory < kUnknownMemory) details.push(bytes(s.memory));
    return el('li', null,
      el('span', null, el('span', { class: s.loaded && s.active ? 'dot on' : 'dot' }), el('strong', null, s.name)),
      el('span', { class: 'muted' }, details.join(' · ')),
      canRestart && s.loaded ? restartLink(view, s) : null);
  })));
}

function disksCard(reply) {
  if (!reply || !reply.ok) return card('Disks', el('p', { class: 'error' }, `Agent: ${reply ? reply.error : 'no answer'}`));
  return card('Disks', (reply.disks || []).map((d) => el('div', { class: 'disk' },
    el('strong', null, d.mount), ' ',
    el('span', { class: 'muted' }, `${d.device} · ${d.type}`),
    meter(diskShare(d.used, d.avail)),
    el('div', { class: 'muted' }, `${bytes(d.used)} used of ${bytes(d.total)} · ${bytes(d.avail)} free`))));
}

function postgresCard(pg, latest) {
  const pairs = [];
  if (pg.version) pairs.push(['Version', pg.version]);
  if (pg.since) pairs.push(['Up', duration(Date.now() / 1000 - pg.since)]);
  if (latest && latest.pgConnections !== null && latest.pgConnections !== undefined && pg.maxConnections)
    pairs.push(['Connections', `${latest.pgConnections} of ${pg.maxConnections}`]);
  if (latest && latest.pgTps !== null && latest.pgTps !== undefined)
    pairs.push(['Transactions', `${latest.pgTps.toFixed(1)} per second`]);
  const dbs = pg.databases || [];
  const body = [kv(pairs)];
  if (dbs.length) {
    const first = Math.max(1, dbs[0].size);
    const rows = el('tbody', null, dbs.map((db) => {
      const bar = el('span', { class: 'bar' });
      bar.style.width = `${(db.size / first) * 100}%`;
      return el('tr', null, el('td', { class: 'name' }, bar, el('span', { class: 'label' }, db.name)), el('td', { class: 'num' }, bytes(db.size)));
    }));
    body.push(el('table', { class: 'rank' }, el('thead', null, el('tr', null, el('th', null, 'Database'), el('th', { class: 'num' }, 'Size'))), rows));
  }
  return card('PostgreSQL', body);
}

function notifyCard(notify, canRestart) {
  const channels = [];
  if (notify && notify.webhook) channels.push(['Webhook', notify.webhook]);
  if (notify && notify.email) channels.push(['Email', notify.email]);
  const body = [channels.length ? kv(channels)
    : el('p', { class: 'muted' }, 'Not set up. Add a [notify] section to the config file: a webhook (ntfy for phone push, Discord, Slack) and/or email through an SMTP account you already have.')];
  // With no channel there is nothing to send a test to.
  if (canRestart && channels.length) {
    const status = el('span', { class: 'muted' });
    const test = el('button', { type: 'button', class: 'link small' }, 'Send a test');
    test.addEventListener('click', async () => {
      test.disabled = true;
      status.textContent = 'Sending…';
      let res = null;
      let out = {};
      try {
        res = await send('/api/notify/test');
        out = await res.json().catch(() => ({}));
      } catch {
        res = null;
      }
      const results = out.results || [];
      if (results.length) status.textContent = results.map((r) => `${r.channel}: ${r.ok ? 'sent' : r.error}`).join(' · ');
      else if (res && res.ok && Array.isArray(out.results)) status.textContent = 'Nothing is set up to send to.';
      else status.textContent = `failed (${res ? res.status : 0})`;
      test.disabled = false;
    });
    body.push(el('div', { class: 'actions' }, test, status));
  }
  return card('Alert notifications', body);
}

function seriesChart(key, heading, kind, unit, history, hourly) {
  const values = history[key] || [];
  if (!values.some((v) => v !== null && v !== undefined)) return null;
  let divisor = 1;
  let name = heading;
  if (kind === 'bytes') {
    const max = Math.max(...values.filter((v) => v !== null));
    const [size, label] = kRateUnits.find(([s]) => max >= s) || kRateUnits[3];
    divisor = size;
    name = `${heading} (${label})`;
  }
  const points = (history.t || []).map((t, i) => ({
    t: new Date(t * 1000),
    v: values[i] === null || values[i] === undefined ? null : values[i] / divisor,
    raw: values[i],
  }));
  const tick = (t) => (hourly ? t.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' }) : t.toLocaleDateString([], { month: 'short', day: 'numeric' }));
  const shown = (p) => {
    if (kind === 'percent') return `${p.raw.toFixed(1)}%`;
    if (kind === 'bytes') return `${bytes(p.raw)}/s`;
    return `${p.raw < 10 ? p.raw.toFixed(2) : number(Math.round(p.raw))}${unit ? (unit.startsWith('/') ? unit : ` ${unit}`) : ''}`;
  };
  const box = el('div');
  const holder = el('div', { class: 'card' }, el('h2', null, name), box);
  return { holder, draw: () => areaChart(box, points, {
    height: 150,
    tick,
    tip: (p) => `${p.t.toLocaleString([], { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' })} · ${shown(p)}`,
  }) };
}

function draw(view, d) {
  charts.stop();
  const open = (d.alerts || []).filter((a) => a.closed === undefined);
  const closed = (d.alerts || []).filter((a) => a.closed !== undefined);
  const s = d.latest;
  const hourly = ['1h', '6h', '24h'].includes(d.range || range);
  const made = kSeries.map(([key, heading, kind, unit]) => seriesChart(key, heading, kind, unit, d.history || {}, hourly)).filter(Boolean);
  redraw(view,
    alertBanner(open) || '',
    s ? tiles(s, d.system) : el('p', { class: 'muted' }, 'Waiting for the first sample from kovo-collect.'),
    el('div', { class: 'grid' },
      servicesCard(view, d.services, d.canRestart),
      disksCard(d.disks),
      postgresCard(d.postgres || {}, s),
      notifyCard(d.notify, d.canRestart)),
    el('div', { class: 'toolbar' },
      el('h2', { class: 'history' }, 'History'),
      segmented('History range', kRanges, range, (key) => {
        range = key;
        visit.refresh(view);
      }, true),
      s ? el('span', { class: 'muted' }, `Last sample ${localTime(s.at)}`) : null),
    made.length ? el('div', { class: 'charts' }, made.map((m) => m.holder))
      : el('p', { class: 'muted' }, 'No samples in this range yet; kovo-collect takes one every 30 seconds.'),
    closed.length ? card('Alerts in the last 7 days', el('ul', { class: 'svc' }, closed.map((a) =>
      el('li', null, el('span', { class: 'muted' }, localTime(a.since)), el('span', null, a.message),
        el('span', { class: 'muted' }, `cleared after ${duration(a.closed - a.since)}`))))) : '');
  for (const m of made) charts.add(m.draw());
}

async function refresh(view) {
  visit.cancel();
  try {
    const d = await api(`/api/health?range=${encodeURIComponent(range)}`);
    if (visit.here(view) && d && d.history) draw(view, d);
  } finally {
    if (visit.here(view)) visit.later(view, kRefreshMs);
  }
}

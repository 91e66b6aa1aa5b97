// The server at a glance: load, memory, disk, the agent's facts and open alerts.
import { api } from './request.js';
import { alertBanner, bytes, card, diskShare, duration, el, localTime, meter, plural, redraw } from './util.js';
import { Visit } from './view.js';

export const title = 'Overview';

const visit = new Visit(refresh);
export const { mount, unmount } = visit;

function draw(view, data, setTitle) {
  const agent = data.agent;
  const sample = data.sample;
  if (agent.ok && agent.hostname) setTitle(agent.hostname);
  const cards = el('div', { class: 'cards' });
  if (sample) {
    const used = (sample.memTotalKb - sample.memAvailKb) * 1024;
    const total = sample.memTotalKb * 1024;
    cards.append(
      card('Load',
        el('div', { class: 'big' }, Number(sample.load?.[0] ?? 0).toFixed(2)),
        el('p', { class: 'muted' }, agent.ok ? `1-minute average across ${plural(agent.cpus, 'CPU', 'CPUs')}` : '1-minute average')),
      card('Memory',
        el('div', { class: 'big' }, bytes(used)),
        meter(total > 0 ? used / total : 0),
        el('p', { class: 'muted' }, `used of ${bytes(total)}`)),
      card('Disk (/)',
        el('div', { class: 'big' }, bytes(sample.diskUsed)),
        meter(diskShare(sample.diskUsed, sample.diskAvail)),
        el('p', { class: 'muted' }, `used of ${bytes(sample.diskTotal)} · ${bytes(sample.diskAvail)} free`)));
  }
  const facts = el('dl', { class: 'kv' },
    el('dt', null, 'Agent'),
    el('dd', null, el('span', { class: agent.ok ? 'dot on' : 'dot' }), agent.ok ? 'running' : agent.error));
  if (agent.ok) {
    for (const [name, value] of [['OS', agent.os], ['Kernel', agent.kernel], ['CPUs', agent.cpus], ['Up', duration(agent.uptimeSeconds)]])
      facts.append(el('dt', null, name), el('dd', null, value));
    if (agent.setIdPlaces?.length)
      facts.append(el('dt', null, 'Set-id bits'),
        el('dd', null, el('span', { class: 'dot' }),
          `take effect in ${agent.setIdPlaces.join(', ')}, where accounts write: not mounted nosuid`));
  }
  cards.append(card('System', facts));
  redraw(view,
    alertBanner(data.alerts) || '',
    cards,
    el('p', { class: 'muted' }, sample ? `Sampled ${localTime(sample.at)}` : 'Waiting for the first sample from kovo-collect'));
}

async function refresh(view, { setTitle }) {
  try {
    const data = await api('/api/overview');
    if (visit.here(view) && data && data.agent) draw(view, data, setTitle);
  } finally {
    if (visit.here(view)) visit.later(view, 15000);
  }
}

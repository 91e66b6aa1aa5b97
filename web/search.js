// Search-engine data of one site and the Google Search Console connection.
import { areaChart, Charts } from './chart.js';
import { ask } from './dialog.js';
import { api, send } from './request.js';
import {
  chartCard, countryName, el, flag, hashQuery, localTime, number, percent, remembered, siteById, siteToolbar, table, tile,
  upperFirst,
} from './util.js';
import { loadSites, Visit } from './view.js';

export const title = 'Search';

const kStore = 'kovo.search';
const kRanges = [['28d', '28 days'], ['3m', '3 months'], ['6m', '6 months'], ['12m', '12 months'], ['16m', '16 months']];
const kPolls = 60;
const kPollMs = 3000;

const prefs = remembered(kStore, { range: '16m', metric: 'impressions' });

const chart = new Charts();

const visit = new Visit(show, () => chart.stop());
export const { mount, unmount } = visit;

function noon(day) {
  return new Date(`${day}T12:00:00`);
}

function position(p) {
  return p ? Number(p).toFixed(1) : '–';
}

function post(path) {
  return send(path).catch(() => null);
}

function sleep(ms) {
  return new Promise((resolve) => { visit.after(ms, resolve); });
}

async function renderConnection(view, box, report) {
  const g = await api('/api/google');
  if (!visit.here(view)) return;
  const googleError = hashQuery().get('google_error');
  const card = el('div', { class: 'card' }, el('h2', null, 'Google Search Console connection'),
    googleError ? el('p', { class: 'error' }, googleError) : null);
  if (!g.configured) {
    card.append(
      el('p', null, 'To connect, create an OAuth client of the kind "Web application" in the Google Cloud console ',
        'with the redirect address below, then add ', el('code', null, 'client_id'), ' and ', el('code', null, 'client_secret'),
        ' under ', el('code', null, '[google]'), ' in the configuration file and restart ', el('code', null, 'kovo-web'), '.'),
      el('pre', null, g.redirectUri || ''));
  } else if (!g.connected) {
    card.append(
      el('p', null, 'Sign in with the Google account that owns your Search Console properties. Kovodesk only asks for read-only access and then updates the data every day by itself.'),
      el('a', { class: 'btn', href: '/oauth/google/start' }, 'Connect Google'));
  } else {
    const update = el('button', { type: 'button', class: 'btn' }, 'Update now');
    const disconnect = el('button', { type: 'button', class: 'link' }, 'Disconnect');
    const pairs = g.properties || [];
    card.append(
      el('p', null, `Connected as ${g.email || 'your Google account'}. `,
        g.lastSync ? `Last update ${localTime(g.lastSync)}: ${g.lastResult || ''}` : 'First update running…'),
      el('p', null, pairs.length
        ? `Sites: ${pairs.map(([name, property]) => `${name} (${property})`).join(', ')}`
        : "None of this account's Search Console properties match a site here."),
      el('div', { class: 'actions' }, update, disconnect));
    update.addEventListener('click', async () => {
      update.disabled = true;
      update.textContent = 'Updating…';
      const before = g.lastSync;
      await post('/api/google/sync');
      for (let i = 0; i < kPolls && visit.here(view); i += 1) {
        await sleep(kPollMs);
        if (!visit.here(view)) return;
        const now = await api('/api/google');
        if (now.lastSync !== before) break;
      }
      if (!visit.here(view)) return;
      await renderConnection(view, box, report);
      await report();
    });
    disconnect.addEventListener('click', async () => {
      if (!await ask('Disconnect Google? Data already stored stays; daily updates stop.')) return;
      await post('/api/google/disconnect');
      if (!visit.here(view)) return;
      await renderConnection(view, box, report);
      await report();
    });
  }
  box.replaceChildren(card);
}

async function renderReport(view, box, site) {
  const current = visit.latest(view);
  const d = await api(`/api/search?${new URLSearchParams({ site: String(site.id), range: prefs.range })}`);
  if (!current() || !d) return;
  if (d.empty) {
    chart.stop();
    box.replaceChildren(el('p', { class: 'muted' }, 'No search-engine data for this site yet. Import it with: kovo-admin import-gsc HOST FILE.json'));
    return;
  }
  if (!d.totals) return;
  chart.stop();
  const t = d.totals;
  const span = `${noon(d.from).toLocaleDateString()} – ${noon(d.to).toLocaleDateString()}`;
  const hidden = t.clicks - t.detailClicks;
  const shown = prefs.metric === 'clicks' ? 'Clicks' : 'Times shown in results';
  const unit = prefs.metric === 'clicks' ? 'clicks' : 'times shown';
  const chartBox = el('div');
  const columns = {
    value: (r) => r[2], valueName: 'Shown',
    extra: [['Clicks', (r) => number(r[1])], ['Position', (r) => position(r[3])]],
  };
  box.replaceChildren(
    el('div', { class: 'tiles' },
      tile('Times shown', number(t.impressions), 'in Google results'),
      tile('Clicks', number(t.clicks)),
      tile('Click rate', percent(t.impressions ? t.clicks / t.impressions : 0)),
      tile('Avg. position', position(t.position), '1 = top of the page')),
    el('p', { class: 'muted' }, `Google Search Console, ${span}. `,
      t.clicks > t.detailClicks
        ? `${number(hidden)} of ${number(t.clicks)} clicks came from searches Google keeps private, so they are in the totals but not in the lists below.`
        : null),
    chartCard(`${shown} per day`, {
      metrics: [['impressions', 'Shown'], ['clicks', 'Clicks']], prefs, key: kStore,
      onChoose: () => renderReport(view, box, site).catch(() => {}),
    }, chartBox),
    el('div', { class: 'grid' },
      table('Searches', d.queries, { label: (r) => r[0], ...columns }),
      table('Pages', d.pages, { label: (r) => r[0], ...columns }),
      table('Countries', d.countries, { label: (r) => `${flag(r[0])} ${countryName(r[0])}`, ...columns }),
      table('Devices', d.devices, { label: (r) => upperFirst(r[0]) || 'Unknown', ...columns })));
  const points = (d.series || []).map((r) => ({ t: noon(r[0]), v: prefs.metric === 'clicks' ? r[1] : r[2] }));
  chart.add(areaChart(chartBox, points, {
    tick: (day) => day.toLocaleDateString([], { month: 'short', day: 'numeric' }),
    tip: (p) => `${p.t.toLocaleDateString([], { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' })}: ${number(p.v)} ${unit}`,
  }));
}

async function show(view) {
  const sites = await loadSites(visit, view, 'No sites yet.');
  if (!sites) return;
  let site = siteById(sites, prefs.site) || sites[0];
  const connection = el('div');
  const report = el('div');
  const rerender = () => renderReport(view, report, site);
  view.replaceChildren(
    siteToolbar({
      sites, site, prefs, key: kStore, ranges: kRanges,
      onSite: (picked) => {
        site = picked;
        rerender().catch(() => {});
      },
      onRange: () => rerender().catch(() => {}),
    }),
    connection,
    report);
  await Promise.all([renderConnection(view, connection, rerender), rerender()]);
}

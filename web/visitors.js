// Visitors of one site: totals, the chart, ranked lists, page detail, the
// live feed and the time-on-page snippet.
import { areaChart, Charts } from './chart.js';
import { api } from './request.js';
import {
  apiQuery, chartCard, copyText, countryName, duration, el, flag, hashQuery, number, percent, plural, remember,
  remembered, siteById, siteToolbar, table, tile, upperFirst,
} from './util.js';
import { loadSites, Visit } from './view.js';

export const title = 'Visitors';

const kStore = 'kovo.visitors';
const kRanges = [['today', 'Today'], ['yesterday', 'Yesterday'], ['7d', '7 days'], ['30d', '30 days'], ['90d', '90 days']];
const kKinds = {
  search: 'Search', ai: 'AI assistant', social: 'Social', email: 'Email', campaign: 'Campaign',
  referral: 'Link', internal: 'Own site', direct: 'Direct / unknown',
};
const kKeep = 200;
const kShow = 15;

const prefs = remembered(kStore, { range: 'today', metric: 'visitors', all: false });

let stream = null;
const chart = new Charts();
const detailChart = new Charts();

const visit = new Visit(show, () => {
  closeStream();
  chart.stop();
  detailChart.stop();
});
export const { mount, unmount } = visit;

function sourceLabel(kind, name) {
  const kindName = Object.hasOwn(kKinds, kind) ? kKinds[kind] : kind;
  return name ? `${name} · ${kindName}` : kindName;
}

function countryLabel(code) {
  return `${flag(code)} ${countryName(code)}`;
}

function closeStream() {
  if (stream) stream.close();
  stream = null;
}

function query(site, extra) {
  const q = { site: String(site.id), range: prefs.range, ...extra };
  if (prefs.all) q.all = '1';
  return apiQuery(q);
}

// The live card: one event stream per site while mounted.
function liveCard(site) {
  const dot = el('span', { class: 'dot' });
  const status = el('span', null, 'Connecting…');
  const crawlers = el('input', { type: 'checkbox' });
  const list = el('ul', { class: 'feed' });
  let rows = [];

  function drawFeed() {
    const shown = (crawlers.checked ? rows : rows.filter((r) => !r[10])).slice(-kShow).reverse();
    if (shown.length === 0) {
      list.replaceChildren(el('li', { class: 'muted' }, 'No page views yet.'));
      return;
    }
    list.replaceChildren(...shown.map((r) => {
      let badge;
      if (r[10]) badge = el('span', { class: 'badge crawler' }, r[10]);
      else if (r[11] || (r[5] !== 'direct' && r[5] !== 'internal')) badge = el('span', { class: 'badge person' }, 'Person');
      else badge = el('span', { class: 'badge unverified' }, 'Unverified');
      return el('li', null,
        el('span', { class: 'muted' }, new Date(r[1] * 1000).toLocaleTimeString()),
        el('span', { title: countryName(r[4]) }, flag(r[4])),
        el('span', { class: 'path' }, r[2]),
        badge,
        r[10] ? null : el('span', { class: 'muted' }, `${sourceLabel(r[5], r[6])} · ${r[7]}, ${r[8]}`));
    }));
  }

  function counts(d) {
    status.textContent = `${d.browsers} browsing now · ${d.crawlers} crawler${d.crawlers === 1 ? '' : 's'} (last 5 minutes)`;
    drawFeed();
  }

  closeStream();
  stream = new EventSource(`/api/live?site=${encodeURIComponent(site.id)}`);
  stream.addEventListener('open', () => { dot.className = 'dot on'; });
  stream.addEventListener('error', () => {
    dot.className = 'dot';
    status.textContent = 'Reconnecting…';
  });
  stream.addEventListener('snapshot', (e) => {
    const d = JSON.parse(e.data);
    rows = (d.recent || []).slice(-kKeep);
    counts(d);
  });
  stream.addEventListener('hits', (e) => {
    const d = JSON.parse(e.data);
    rows = rows.concat(d.hits || []).slice(-kKeep);
    counts(d);
  });
  crawlers.addEventListener('change', drawFeed);

  return el('div', { class: 'card live' },
    el('div', { class: 'live-head' },
      el('h2', null, 'Live'),
      el('span', null, dot, status),
      el('label', { class: 'check' }, crawlers, ' Show crawlers')),
    list);
}

// The API answers today with all its hours, those still to come as 0: a
// point starts no later than now, or it is not drawn.
function chartPoints(series, index) {
  const now = Date.now();
  return (series || []).filter((r) => r[0] * 1000 <= now).map((r) => ({ t: new Date(r[0] * 1000), v: r[index] }));
}

async function openDetail(view, area, site, path) {
  const d = await api(`/api/page?${query(site, { path })}`);
  if (!visit.here(view) || !d || d.views === undefined) return;
  detailChart.stop();
  const hourly = d.bucket === 'hour';
  const chartBox = el('div');
  const close = el('button', { type: 'button', class: 'link small' }, 'Close');
  close.addEventListener('click', () => {
    detailChart.stop();
    area.replaceChildren();
  });
  const card = el('div', { class: 'card detail' },
    el('div', { class: 'card-head' }, el('h2', null, `Page: ${path}`), close),
    el('div', { class: 'tiles' },
      tile('Views', number(d.views)),
      tile(prefs.all ? 'Visitors' : 'People', number(d.visitors)),
      d.avgSeconds ? tile('Time on page', duration(d.avgSeconds)) : tile('Time on page', '–', 'needs the snippet below'),
      d.avgResponseMs ? tile('Server response', `${Math.round(d.avgResponseMs)} ms`, 'average')
        : tile('Server response', '–', 'needs %D in the log format')),
    chartBox,
    el('div', { class: 'grid' },
      table('Visits came from', d.sources, { label: (r) => sourceLabel(r[0], r[1]), value: (r) => r[2], valueName: 'Visits' }),
      table('Links from other sites', d.referrers, {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Views', empty: 'No outside links brought visitors here.',
      }),
      table('Countries', d.countries, { label: (r) => countryLabel(r[0]), value: (r) => r[1], valueName: 'Visitors' }),
      table('Devices', d.devices, { label: (r) => upperFirst(r[0]), value: (r) => r[1], valueName: 'Visitors' })),
    d.rawFrom ? el('p', { class: 'muted' }, `Page detail comes from raw hits, kept from ${new Date(d.rawFrom * 1000).toLocaleDateString()}.`) : null);
  area.replaceChildren(card);
  detailChart.add(areaChart(chartBox, chartPoints(d.series, 1), {
    height: 160,
    tick: (t) => (hourly ? t.toLocaleTimeString([], { hour: 'numeric' }) : t.toLocaleDateString([], { month: 'short', day: 'numeric' })),
    tip: (p) => `${hourly
      ? p.t.toLocaleString([], { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: '2-digit' })
      : p.t.toLocaleDateString()}: ${plural(p.v, 'view', 'views')}`,
  }));
  area.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

async function renderReport(view, box, site, role) {
  const current = visit.latest(view);
  const d = await api(`/api/visitors?${query(site)}`);
  if (!current() || !d || !d.totals) return;
  chart.stop();
  detailChart.stop();
  const t = d.totals;
  const hourly = d.bucket === 'hour';
  const metricName = prefs.metric === 'pageviews' ? 'Page views' : 'Visitors';
  const filter = prefs.all
    ? `Including ${plural(t.unverifiedVisitors, 'unverified browser', 'unverified browsers')}. `
    : `Not counted: ${plural(t.unverifiedVisitors, 'unverified browser', 'unverified browsers')} (no styles or scripts loaded, no outside referrer — mostly disguised scrapers). `;
  const chartBox = el('div');
  const detail = el('div', { class: 'detail-area' });
  const sources = (r) => sourceLabel(r[0], r[1]);
  box.replaceChildren(
    el('div', { class: 'tiles' },
      tile(prefs.all ? 'Visitors' : 'People', number(t.visitors)),
      tile('Visits', number(t.visits)),
      tile('Page views', number(t.pageviews)),
      tile('Bounce rate', percent(t.bounceRate), 'visits with one page'),
      tile('Avg. visit', duration(t.avgVisitSeconds))),
    el('p', { class: 'muted' }, filter,
      `${plural(t.scanners, 'scanner', 'scanners')} probing for security holes. `,
      `${number(t.botRequests)} of ${plural(t.requests, 'request', 'requests')} came from identified crawlers.`),
    chartCard(`${metricName} per ${hourly ? 'hour' : 'day'}`, {
      metrics: [['visitors', 'Visitors'], ['pageviews', 'Page views']], prefs, key: kStore,
      onChoose: () => renderReport(view, box, site, role).catch(() => {}),
    }, chartBox),
    detail,
    el('div', { class: 'grid' },
      table('Top pages', d.pages, {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Views',
        extra: [['Time on page', (r) => (r[3] ? duration(r[3]) : '–')]],
        onPick: (r) => openDetail(view, detail, site, r[0]).catch(() => {}),
      }),
      table('Where visits came from', d.sources, { label: sources, value: (r) => r[2], valueName: 'Visits' }),
      table('Search terms', d.searchTerms, {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Visits',
        // Only maintainers have the Search page.
        empty: `Google and most engines no longer pass search terms to websites.${role === 'maintainer' ? ' The Search page shows what Google reports.' : ''}`,
      }),
      table('Countries', d.countries, { label: (r) => countryLabel(r[0]), value: (r) => r[1], valueName: 'Visitors' }),
      table('Devices', d.devices, { label: (r) => upperFirst(r[0]), value: (r) => r[1], valueName: 'Visitors' }),
      table('Browsers', d.browsers, { label: (r) => r[0], value: (r) => r[1], valueName: 'Visitors' }),
      table('Operating systems', d.os, { label: (r) => r[0], value: (r) => r[1], valueName: 'Visitors' }),
      table('Crawlers', d.bots, { label: (r) => r[0], value: (r) => r[1], valueName: 'Requests' }),
      table('Broken links (404)', d.notFound, {
        label: (r) => r[0], value: (r) => r[1], valueName: 'Hits', empty: 'No missing pages requested.',
      })),
    snippetCard());
  chart.add(areaChart(chartBox, chartPoints(d.series, prefs.metric === 'pageviews' ? 2 : 1), {
    tick: (t) => (hourly ? t.toLocaleTimeString([], { hour: 'numeric' }) : t.toLocaleDateString([], { month: 'short', day: 'numeric' })),
    tip: (p) => `${hourly
      ? p.t.toLocaleString([], { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' })
      : p.t.toLocaleDateString([], { weekday: 'short', month: 'short', day: 'numeric' })}: ${number(p.v)} ${metricName.toLowerCase()}`,
  }));
}

const kSnippet = `<script>
// Kovodesk: time on page. No cookies; reports land in the server's own access log.
(function () {
  var shown = 0;
  var since = document.visibilityState === 'visible' ? Date.now() : null;
  function pause() {
    if (since !== null) shown += Date.now() - since;
    since = null;
  }
  function send() {
    pause();
    if (shown < 1000) return;
    var url = '/kovo-b?p=' + encodeURIComponent(location.pathname) + '&t=' + Math.round(shown / 1000);
    shown = 0;
    if (navigator.sendBeacon) navigator.sendBeacon(url);
    else fetch(url, { method: 'POST', keepalive: true });
  }
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') since = Date.now();
    else send();
  });
  window.addEventListener('pagehide', send);
})();
</script>`;

const kRewrite = `# answer the time-on-page reports instantly (before WordPress or any other rules)
RewriteEngine On
RewriteRule ^kovo-b$ - [R=204,L]`;

function copyBlock(heading, text) {
  const button = el('button', { type: 'button', class: 'btn small secondary' }, 'Copy');
  button.addEventListener('click', () => copyText(button, text));
  return [el('div', { class: 'section-title' }, el('h3', null, heading), button), el('pre', { class: 'snippet' }, text)];
}

function snippetCard() {
  return el('details', { class: 'card snippet-card' },
    el('summary', null, 'Measure time on page (optional snippet)'),
    el('p', null, 'Paste this just before </body> on every page (WordPress: a header/footer plugin or the theme footer). ',
      'It reports how long each page was actually visible, and it also confirms the visitor is a real person. No cookies, nothing sent anywhere but your own server.'),
    copyBlock('Page snippet', kSnippet),
    copyBlock('.htaccess (top of the file)', kRewrite));
}

async function show(view, { role }) {
  const sites = await loadSites(visit, view, 'No sites yet. Add one with: kovo-admin add-site HOST "Name"');
  if (!sites) return;
  const wanted = hashQuery().get('site');
  let site = wanted === null ? undefined : siteById(sites, wanted);
  if (site) {
    prefs.site = site.id;
    remember(kStore, prefs);
  } else {
    site = siteById(sites, prefs.site) || sites[0];
  }

  const all = el('input', { type: 'checkbox', checked: prefs.all });
  const liveBox = el('div');
  const report = el('div');
  const rerender = () => renderReport(view, report, site, role).catch(() => {});
  all.addEventListener('change', () => {
    prefs.all = all.checked;
    remember(kStore, prefs);
    rerender();
  });
  view.replaceChildren(
    siteToolbar({
      sites, site, prefs, key: kStore, ranges: kRanges,
      onSite: (picked) => {
        site = picked;
        liveBox.replaceChildren(liveCard(site));
        rerender();
      },
      onRange: rerender,
    }, el('label', { class: 'check' }, all, ' Include unverified browsers')),
    liveBox,
    report);
  liveBox.replaceChildren(liveCard(site));
  await renderReport(view, report, site, role);
}

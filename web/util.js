// DOM and formatting helpers shared by the views.

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

const kUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

export function bytes(n) {
  let value = Number(n) || 0;
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value < 10 && unit > 0 ? value.toFixed(1) : value.toFixed(0);
  return `${shown} ${kUnits[unit]}`;
}

export function duration(s) {
  const total = Math.round(Number(s) || 0);
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${total % 60}s`;
  return `${total}s`;
}

const numberFormat = new Intl.NumberFormat();

export function number(n) {
  return numberFormat.format(n);
}

// A count with its noun: "1 scanner", "2,000 scanners".
export function plural(n, one, many) {
  return `${number(n)} ${n === 1 ? one : many}`;
}

export function percent(f) {
  return `${Math.round(f * 100)}%`;
}

let regionNames = null;

export function countryName(code) {
  if (!code) return 'Unknown';
  try {
    regionNames ??= new Intl.DisplayNames(['en'], { type: 'region' });
    return regionNames.of(code) || code;
  } catch {
    return code;
  }
}

export function flag(code) {
  if (typeof code !== 'string' || code.length !== 2) return '\u{1F3F3}';
  const upper = code.toUpperCase();
  return String.fromCodePoint(0x1f1a5 + upper.charCodeAt(0), 0x1f1a5 + upper.charCodeAt(1));
}

// A text cell that a spreadsheet would run as a formula gets an apostrophe in
// front; numbers stay numbers, negative ones too. Then a cell holding a line
// break, a quote or a separator (a comma, or the semicolon or tab some
// spreadsheets split on) is quoted, so that no part of it starts a row or a
// column.
function csvCell(cell) {
  if (cell === null || cell === undefined) return '';
  let text = String(cell);
  if (typeof cell !== 'number' && /^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[\r\n",;\t]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function downloadCsv(name, header, rows) {
  const text = [header, ...rows].map((row) => row.map(csvCell).join(',')).join('\r\n');
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  const link = el('a', { href: url, download: `${name}.csv`, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// A number field. What a browser cannot read as a number gives the field an
// empty value: some keep the text and flag it as bad input, Chromium drops
// the keys, so that "abc" typed over "150" leaves the field empty. An empty
// value left by typing, not by deleting, is that case, not a field cleared
// on purpose.
const emptiedByTyping = new WeakSet();

export function numberField(attrs) {
  const field = el('input', { ...attrs, type: 'number' });
  // A step by the arrow keys or the spin buttons comes as a plain event.
  field.addEventListener('input', (event) => {
    if (field.value === '' && (event.inputType || '').startsWith('insert')) emptiedByTyping.add(field);
    else emptiedByTyping.delete(field);
  });
  return field;
}

// Whether a number field holds what was typed as no number.
export function unreadableNumber(field) {
  return field.validity.badInput || (field.value === '' && emptiedByTyping.has(field));
}

// A ranked list: bars behind the labels, sized against the list's largest value.
export function table(heading, rows, { label, value, valueName, extra = [], empty = 'Nothing yet.', onPick } = {}) {
  const list = rows || [];
  const head = el('div', { class: 'card-head' }, el('h2', null, heading));
  const card = el('div', { class: 'card' }, head);
  if (list.length === 0) {
    card.append(el('p', { class: 'muted' }, empty));
    return card;
  }
  head.append(el('button', {
    type: 'button',
    class: 'link small',
    title: `Save "${heading}" as CSV`,
    onclick: () => downloadCsv(
      heading.toLowerCase().replace(/\W+/g, '-'),
      ['', valueName, ...extra.map(([name]) => name)],
      list.map((row) => [label(row), value(row), ...extra.map(([, format]) => format(row))]),
    ),
  }, 'CSV'));
  const max = Math.max(1, ...list.map((row) => Number(value(row)) || 0));
  const body = el('tbody');
  for (const row of list) {
    const bar = el('span', { class: 'bar' });
    bar.style.width = `${((Number(value(row)) || 0) / max) * 100}%`;
    const text = label(row);
    const name = onPick
      ? el('button', { type: 'button', class: 'pick', onclick: () => onPick(row) }, text)
      : el('span', { class: 'label' }, text);
    body.append(el('tr', null,
      el('td', { class: 'name' }, bar, name),
      el('td', { class: 'num' }, number(value(row))),
      extra.map(([, format]) => el('td', { class: 'num muted' }, format(row)))));
  }
  card.append(el('table', { class: 'rank' },
    el('thead', null, el('tr', null, el('th'), el('th', { class: 'num' }, valueName),
      extra.map(([name]) => el('th', { class: 'num' }, name)))),
    body));
  return card;
}

// A card with its heading.
export function card(heading, ...body) {
  return el('div', { class: 'card' }, el('h2', null, heading), ...body);
}

export function tile(label, value, note) {
  return el('div', { class: 'card tile' },
    el('h2', null, label),
    el('div', { class: 'big' }, value),
    note ? el('p', { class: 'muted' }, note) : null);
}

// A name or value as text pieces with a break opportunity after each dot,
// colon, semicolon, comma and slash (or where `breaks` matches), so that a
// narrow column breaks it there before it breaks inside a word. A word of a
// piece with a hyphen (a label as "mail-relay.") is held as one box, which
// breaks at its hyphens only when it is wider than the line.
export function breakable(text, breaks = /(?<=[.:;,/])(?=.)/) {
  return String(text).split(breaks).flatMap((piece, i) => {
    const words = piece.split(/(\s+)/).filter(Boolean).map((w) => (w.includes('-') ? el('span', { class: 'word' }, w) : w));
    return i ? [el('wbr'), ...words] : words;
  });
}

// An error shown in `message` is about what was sent: it goes as soon as
// one of `fields` (a form: any of its fields) changes.
export function errorGoesOnInput(fields, message) {
  for (const field of [].concat(fields)) {
    field.addEventListener('input', () => {
      if (message.classList.contains('error')) message.replaceChildren();
    });
  }
}

// The focused field in `box`, its caret and selection; the function returned
// gives them back once the field is in the page again (after it was moved,
// which takes the focus away). A field drawn anew in place of it gives the
// focus to its twin: in an item (a node marked `data-item`), the same item's
// node of the same kind and text wherever it went, or of the same kind and
// place among them when its text changed (Suspend to Resume); elsewhere the
// node at the same place in `box`, of the same kind and text.
export function heldFocus(box) {
  const field = document.activeElement;
  if (!field || field === document.body || field === box || !box.contains(field)) return () => {};
  // Number fields have no caret to read or set.
  const range = typeof field.selectionStart === 'number' ? [field.selectionStart, field.selectionEnd, field.selectionDirection] : null;
  const { scrollTop } = field;
  const like = (n) => n.tagName === field.tagName && n.textContent === field.textContent;
  const item = field.closest('[data-item]');
  const key = item && box.contains(item) ? item.dataset.item : null;
  const nth = key === null ? -1 : [...item.querySelectorAll(field.tagName)].filter(like).indexOf(field);
  const nthOfKind = key === null ? -1 : [...item.querySelectorAll(field.tagName)].indexOf(field);
  const place = [];
  for (let n = field; n !== box; n = n.parentElement) place.unshift([...n.parentElement.children].indexOf(n));
  const twin = () => {
    if (key === null) return place.reduce((node, i) => (node ? node.children[i] : null), box);
    const again = [...box.querySelectorAll('[data-item]')].find((n) => n.dataset.item === key);
    if (!again) return null;
    const kind = [...again.querySelectorAll(field.tagName)];
    return kind.filter(like)[nth] || kind[nthOfKind] || null;
  };
  return () => {
    if (box.contains(document.activeElement)) return;
    if (!field.isConnected) {
      const other = twin();
      if (other && other.tagName === field.tagName && (key !== null || like(other))) other.focus({ preventScroll: true });
      return;
    }
    field.focus({ preventScroll: true });
    if (range) field.setSelectionRange(...range);
    field.scrollTop = scrollTop;
  };
}

// Draws `children` into `view` in place of what it shows, keeping what a
// person has open there: a node marked `data-keep` that the new drawing
// has too stays the very node it was (what was typed into it, its focus,
// caret and selection with it), and each `details` that was there before,
// known by its summary, stays open or closed as it was; the focus stays
// (see `heldFocus`), and so does the scroll of a log marked `data-scroll`.
export function redraw(view, ...children) {
  const refocus = heldFocus(view);
  const scrolled = heldScroll(view);
  const kept = new Map([...view.querySelectorAll('[data-keep]')].map((node) => [node.dataset.keep, node]));
  const opened = new Map([...view.querySelectorAll('details')].map((d) => [summaryOf(d), d.open]));
  const box = document.createDocumentFragment();
  append(box, children);
  for (const node of box.querySelectorAll('[data-keep]')) {
    const old = kept.get(node.dataset.keep);
    if (old) node.replaceWith(old);
  }
  for (const d of box.querySelectorAll('details')) {
    const open = opened.get(summaryOf(d));
    if (open !== undefined) d.open = open;
  }
  view.replaceChildren(box);
  scrolled();
  refocus();
}

// Where each node marked `data-scroll` (a log, known by its mark) is
// scrolled in `box`; the function returned scrolls its new drawing there,
// or to its end, newest lines included, when it was at its end.
function heldScroll(box) {
  const at = new Map([...box.querySelectorAll('[data-scroll]')].map((n) => [n.dataset.scroll,
    n.scrollTop + n.clientHeight >= n.scrollHeight - 1 ? Infinity : n.scrollTop]));
  return () => {
    for (const n of box.querySelectorAll('[data-scroll]')) {
      const top = at.get(n.dataset.scroll);
      if (top !== undefined) n.scrollTop = top === Infinity ? n.scrollHeight : top;
    }
  };
}

function summaryOf(details) {
  const summary = details.querySelector(':scope > summary');
  return summary ? summary.textContent : '';
}

// A file system's share in use as df gives it: of the bytes used (its size
// less its free blocks) and those users can still fill; the blocks kept
// back for root are neither.
export function diskShare(used, avail) {
  const room = used + avail;
  return room > 0 ? used / room : 0;
}

export function meter(fraction) {
  const f = Number(fraction) || 0;
  const fill = el('span', { class: f > 0.9 ? 'fill bad' : f > 0.75 ? 'fill warn' : 'fill' });
  fill.style.width = `${Math.round(Math.min(1, Math.max(0, f)) * 100)}%`;
  return el('div', { class: 'meter' }, fill);
}

export function localTime(seconds) {
  return new Date(seconds * 1000).toLocaleString();
}

export function alertBanner(alerts) {
  if (!alerts || alerts.length === 0) return null;
  return el('div', { class: 'alerts', role: 'alert' },
    el('strong', null, alerts.length === 1 ? '1 open alert' : `${alerts.length} open alerts`),
    el('ul', null, alerts.map((a) => el('li', null, `${a.message} · since ${localTime(a.since)}`))),
    location.hash.startsWith('#/health') ? null : el('a', { href: '#/health' }, 'Server health'));
}

// A query for the panel's API. The panel reads "+" as a plus sign, so a space
// must go as %20 (URLSearchParams would send "+").
export function apiQuery(params) {
  return Object.entries(params).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
}

// The query part of the hash (#/files?user=a&path=b).
export function hashQuery() {
  const hash = location.hash;
  const at = hash.indexOf('?');
  return new URLSearchParams(at < 0 ? '' : hash.slice(at + 1));
}

// Copies text and shows it on the button for a moment.
export async function copyText(button, text, failed) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = 'Copied';
    setTimeout(() => { button.textContent = 'Copy'; }, 1500);
  } catch {
    if (failed) button.textContent = failed;
  }
}

// Reads a remembered choice set from local storage over its defaults.
export function remembered(key, defaults) {
  try {
    const stored = JSON.parse(localStorage.getItem(key));
    if (stored && typeof stored === 'object') return { ...defaults, ...stored };
  } catch {
    // unreadable: the defaults
  }
  return { ...defaults };
}

export function remember(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // private browsing and the like: not kept
  }
}

// A segmented choice: one button per [key, text, tooltip].
export function segmented(label, choices, chosen, onChoose, small) {
  const group = el('div', { class: small ? 'seg small' : 'seg', role: 'group', 'aria-label': label });
  for (const [key, text, tooltip] of choices) {
    const button = el('button', { type: 'button', class: key === chosen ? 'on' : null, title: tooltip }, text);
    button.addEventListener('click', () => {
      for (const b of group.children) b.classList.toggle('on', b === button);
      onChoose(key);
    });
    group.append(button);
  }
  return group;
}

export function siteById(sites, id) {
  return sites.find((s) => String(s.id) === String(id));
}

// The site selector of the analytics views; `onPick` gets the chosen site.
// The browser's own list of the sites is laid unseen over the chosen site's
// name: a list shows only what fits on one line, the name wraps.
function sitePicker(sites, chosen, onPick) {
  const shown = el('span', { class: 'picked', 'aria-hidden': 'true' }, breakable(chosen ? chosen.name : ''));
  const select = el('select', { 'aria-label': 'Site' }, sites.map((s) => el('option', { value: s.id, selected: s === chosen }, s.name)));
  select.addEventListener('change', () => {
    const picked = siteById(sites, select.value);
    shown.replaceChildren(...breakable(picked.name));
    onPick(picked);
  });
  return el('span', { class: 'site-picker' }, shown, select);
}

// The toolbar of the views about one site: the site picker and the date
// range, both kept in the view's remembered choices `prefs` (stored under
// `key`); `onSite(site)` and `onRange()` follow a change; `extra` comes after.
export function siteToolbar({ sites, site, prefs, key, ranges, onSite, onRange }, ...extra) {
  return el('div', { class: 'toolbar' },
    sitePicker(sites, site, (picked) => {
      prefs.site = picked.id;
      remember(key, prefs);
      onSite(picked);
    }),
    segmented('Date range', ranges, prefs.range, (range) => {
      prefs.range = range;
      remember(key, prefs);
      onRange();
    }),
    extra);
}

// The card of a view's chart, with a small choice of what it shows, kept as
// `prefs.metric` (stored under `key`); `onChoose()` follows a change.
export function chartCard(heading, { metrics, prefs, key, onChoose }, chart) {
  return el('div', { class: 'card' },
    el('div', { class: 'card-head' },
      el('h2', null, heading),
      segmented('Chart', metrics, prefs.metric, (metric) => {
        prefs.metric = metric;
        remember(key, prefs);
        onChoose();
      }, true)),
    chart);
}

export function upperFirst(text) {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

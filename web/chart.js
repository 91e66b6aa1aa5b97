// The single-series area chart: inline SVG, gaps for unmeasured points,
// a hover crosshair with a tooltip; redrawn whenever its box changes size.
import { el } from './util.js';

const kSvg = 'http://www.w3.org/2000/svg';
const kPad = { left: 40, right: 12, top: 12, bottom: 26 };

function svg(tag, attrs) {
  const node = document.createElementNS(kSvg, tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
  return node;
}

// 4 at least; else the first of 1, 2, 2.5, 5 and 10 times the power of ten
// at or below the value that reaches it.
function niceMax(value) {
  if (!(value > 4)) return 4;
  let power = 10 ** Math.floor(Math.log10(value));
  if (power * 10 <= value) power *= 10;
  for (const step of [1, 2, 2.5, 5, 10]) {
    if (step * power >= value) return step * power;
  }
  return 10 * power;
}

function valueLabel(v) {
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

export function areaChart(container, points, { tick, tip, height = 220 } = {}) {
  const drawing = svg('svg', { class: 'chart-svg', role: 'img' });
  const tipBox = el('div', { class: 'tip', role: 'status', hidden: true });
  const wrapper = el('div', { class: 'chart' }, drawing, tipBox);
  container.replaceChildren(wrapper);

  let lastWidth = -1;
  function draw() {
    const width = Math.max(280, Math.floor(wrapper.clientWidth));
    if (width === lastWidth) return;
    lastWidth = width;
    const plotW = width - kPad.left - kPad.right;
    const plotH = height - kPad.top - kPad.bottom;
    const bottom = kPad.top + plotH;
    drawing.setAttribute('width', width);
    drawing.setAttribute('height', height);
    drawing.setAttribute('viewBox', `0 0 ${width} ${height}`);
    drawing.replaceChildren();
    tipBox.hidden = true;

    const n = points.length;
    const measured = points.filter((p) => p.v !== null && p.v !== undefined).map((p) => p.v);
    const max = niceMax(measured.length ? Math.max(...measured) : 0);
    const x = (i) => (n <= 1 ? kPad.left + plotW / 2 : kPad.left + (i / (n - 1)) * plotW);
    const y = (v) => bottom - (v / max) * plotH;

    for (let q = 0; q <= 4; q += 1) {
      const value = (max * q) / 4;
      const at = y(value);
      drawing.append(svg('line', { class: q === 0 ? 'axis' : 'grid', x1: kPad.left, x2: kPad.left + plotW, y1: at, y2: at }));
      const label = svg('text', { class: 'value', x: kPad.left - 8, y: at + 4, 'text-anchor': 'end' });
      label.textContent = valueLabel(value);
      drawing.append(label);
    }

    const fit = Math.max(1, Math.floor(plotW / 64));
    const every = Math.max(1, Math.ceil(n / fit));
    for (let i = 0; i < n; i += every) {
      const label = svg('text', { class: 'tick', x: x(i), y: height - 6, 'text-anchor': 'middle' });
      label.textContent = tick ? tick(points[i].t) : '';
      drawing.append(label);
      // A label under the last point would stick out past the right edge.
      const half = label.getComputedTextLength() / 2;
      if (x(i) + half > width) label.setAttribute('x', width - half);
    }

    const isSet = (i) => i >= 0 && i < n && points[i].v !== null && points[i].v !== undefined;
    let run = [];
    const flush = () => {
      if (run.length > 1) {
        const line = run.map((i, k) => `${k ? 'L' : 'M'}${x(i)},${y(points[i].v)}`).join(' ');
        const first = run[0];
        const last = run[run.length - 1];
        drawing.append(svg('path', { class: 'area', d: `${line} L${x(last)},${bottom} L${x(first)},${bottom} Z` }));
        drawing.append(svg('path', { class: 'line', d: line }));
      }
      run = [];
    };
    for (let i = 0; i < n; i += 1) {
      if (isSet(i)) run.push(i);
      else flush();
      if (isSet(i) && !isSet(i - 1) && !isSet(i + 1))
        drawing.append(svg('circle', { class: 'lone', cx: x(i), cy: y(points[i].v), r: 2.5 }));
    }
    flush();

    if (n === 0) return;
    const cross = svg('line', { class: 'cross', y1: kPad.top, y2: bottom, visibility: 'hidden' });
    const marker = svg('circle', { class: 'marker', r: 4.5, visibility: 'hidden' });
    const hover = svg('rect', { class: 'hover', x: kPad.left, y: kPad.top, width: plotW, height: plotH });
    drawing.append(cross, marker, hover);
    hover.addEventListener('pointermove', (event) => {
      const box = drawing.getBoundingClientRect();
      const px = event.clientX - box.left - kPad.left;
      const i = n <= 1 ? 0 : Math.min(n - 1, Math.max(0, Math.round((px / plotW) * (n - 1))));
      const point = points[i];
      const set = isSet(i);
      cross.setAttribute('x1', x(i));
      cross.setAttribute('x2', x(i));
      cross.setAttribute('visibility', 'visible');
      if (set) {
        marker.setAttribute('cx', x(i));
        marker.setAttribute('cy', y(point.v));
      }
      marker.setAttribute('visibility', set ? 'visible' : 'hidden');
      tipBox.textContent = set ? (tip ? tip(point) : String(point.v)) : `${tick ? tick(point.t) : ''} · nothing measured`;
      tipBox.hidden = false;
      const w = tipBox.offsetWidth;
      const h = tipBox.offsetHeight;
      const anchor = set ? y(point.v) : bottom;
      tipBox.style.left = `${Math.min(Math.max(0, x(i) - w / 2), Math.max(0, width - w))}px`;
      tipBox.style.top = `${Math.max(0, anchor - 12 - h)}px`;
    });
    hover.addEventListener('pointerleave', () => {
      cross.setAttribute('visibility', 'hidden');
      marker.setAttribute('visibility', 'hidden');
      tipBox.hidden = true;
    });
  }

  draw();
  const observer = new ResizeObserver(() => draw());
  observer.observe(wrapper);
  return () => observer.disconnect();
}

// The charts a view shows: `add` keeps a chart's stop function, `stop` stops
// them all (before they are drawn again, and when the view is left).
export class Charts {
  #stops = [];

  add(stop) {
    this.#stops.push(stop);
  }

  stop() {
    for (const stop of this.#stops) stop();
    this.#stops = [];
  }
}

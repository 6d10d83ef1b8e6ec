// The knob control: an SVG dial turned by vertical drag, stepped by the
// wheel and reset by a double-click. It reads and writes a bound field.
import { toT, fromT, dragT, wheelValue, arcOf, arcPath, angleOf } from './knobmath.js';
import { fixed } from './fmt.js';

export const knobs = [];
const NS = 'http://www.w3.org/2000/svg';
const TRACK = arcPath(-135, 135);

function svgEl(name, cls, attrs) {
  const e = document.createElementNS(NS, name);
  e.setAttribute('class', cls);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}

// d: {label, min, max, log, step, def, get, set, fmt, color}
export function knob(parent, d) {
  const el = document.createElement('div');
  el.className = 'knob';
  el.title = 'Glisser verticalement · Maj = précis · double-clic = défaut · molette';
  if (d.color) el.style.setProperty('--kc', d.color);
  const svg = svgEl('svg', 'kdial', { viewBox: '0 0 60 60' });
  svg.appendChild(svgEl('path', 'ktrack', { d: TRACK }));
  const val = svgEl('path', 'kval', { d: '' });
  svg.appendChild(val);
  svg.appendChild(svgEl('circle', 'kbody', { cx: 30, cy: 30, r: 17 }));
  const ptr = svgEl('line', 'kptr', { x1: 30, y1: 28, x2: 30, y2: 16 });
  svg.appendChild(ptr);
  const kv = document.createElement('div');
  kv.className = 'kv';
  const kl = document.createElement('div');
  kl.className = 'kl';
  kl.textContent = d.label;
  el.append(svg, kv, kl);
  parent.appendChild(el);

  let lastText = null;
  let lastAngle = null;
  const k = {
    el,
    d,
    render() {
      const v = d.get();
      const a = angleOf(d, v);
      if (a !== lastAngle) {
        lastAngle = a;
        const arc = arcOf(d, v);
        val.setAttribute('d', arc ? arcPath(arc[0], arc[1]) : '');
        ptr.setAttribute('transform', 'rotate(' + a.toFixed(2) + ' 30 30)');
      }
      const text = d.fmt ? d.fmt(v) : fixed(v, 1);
      if (text !== lastText) kv.textContent = lastText = text;
    },
  };

  let t = 0;
  let y = 0;
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    el.setPointerCapture(e.pointerId);
    y = e.clientY;
    t = toT(d, d.get());
    el.classList.add('active');
    e.preventDefault();
  });
  el.addEventListener('pointermove', (e) => {
    if (!el.hasPointerCapture(e.pointerId)) return;
    t = dragT(t, y, e.clientY, e.shiftKey);
    y = e.clientY;
    d.set(fromT(d, t));
    k.render();
  });
  const end = (e) => {
    if (el.hasPointerCapture(e.pointerId)) el.releasePointerCapture(e.pointerId);
    el.classList.remove('active');
  };
  el.addEventListener('pointerup', end);
  el.addEventListener('pointercancel', end);
  el.addEventListener('lostpointercapture', () => el.classList.remove('active'));
  el.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      if (e.deltaY === 0) return;
      d.set(wheelValue(d, d.get(), e.deltaY, e.shiftKey));
      k.render();
    },
    { passive: false }
  );
  el.addEventListener('dblclick', () => {
    d.set(d.def);
    k.render();
  });

  knobs.push(k);
  k.render();
  return k;
}

export function renderKnobs() {
  for (const k of knobs) k.render();
}

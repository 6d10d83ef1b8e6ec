// The document's mirror of the mastering settings record and the knob table.
// The engine owns the record; the document edits this mirror and sends each
// edit, so the knobs stay bound to sub-records that are only merged in place.
import { fHz, fDb, fMs, fixed } from './fmt.js';

export const BAND_DEFAULTS = [
  { type: 'lowshelf', f: 90, g: 0, q: 0.7 },
  { type: 'peaking', f: 250, g: 0, q: 1 },
  { type: 'peaking', f: 1200, g: 0, q: 1 },
  { type: 'peaking', f: 4500, g: 0, q: 1 },
  { type: 'highshelf', f: 11000, g: 0, q: 0.7 },
];

export function DEFAULT() {
  return {
    input: 0,
    eq: { on: true, hpf: 20, bands: BAND_DEFAULTS.map((b) => ({ ...b })) },
    comp: { on: true, thr: -14, ratio: 1.6, atk: 30, rel: 250, knee: 8, makeup: 0 },
    sat: { on: false, drive: 25, mix: 50 },
    width: { on: true, w: 100 },
    lim: { on: true, gain: 0, ceiling: -1, rel: 120 },
  };
}

export const PRESET_NAMES = [
  'Neutre',
  'Streaming équilibré',
  'Chaleur analogique',
  'Brillance & air',
  'Rap / Trap',
  'Club / EDM fort',
  'Suno → Spotify',
  'Acoustique / douce',
];

export const MODULES = ['eq', 'comp', 'sat', 'width', 'lim'];

// Deep merge of src into dst, keys that dst knows only; lists by index.
export function assign(dst, src) {
  if (dst === null || typeof dst !== 'object' || src === null || typeof src !== 'object') return dst;
  for (const k of Object.keys(src)) {
    if (!(k in dst)) continue;
    const v = src[k];
    if (v !== null && typeof v === 'object') assign(dst[k], v);
    else dst[k] = v;
  }
  return dst;
}

export const BAND_COLORS = ['#ff7a59', '#f5c84c', '#5fd38d', '#4fb3ff', '#b388ff'];
export const LOWCUT_COLOR = '#8b929f';

export const bandKind = (type) =>
  type === 'lowshelf' ? 'LOW SH' : type === 'highshelf' ? 'HIGH SH' : 'BELL';

const pct = (v) => fixed(v, 0) + ' %';

// Knob descriptors of the module row: [body, label, sub-record key or null
// for the record itself, field, min, max, options].
export const MODULE_KNOBS = [
  ['ioBody', 'Gain entrée', null, 'input', -12, 12, { def: 0, step: 0.1, fmt: fDb }],
  ['compBody', 'Seuil', 'comp', 'thr', -40, 0, { def: -14, fmt: (v) => fixed(v, 1) + ' dB' }],
  ['compBody', 'Ratio', 'comp', 'ratio', 1, 10, { def: 1.6, log: true, fmt: (v) => fixed(v, 1) + ':1' }],
  ['compBody', 'Attaque', 'comp', 'atk', 1, 200, { def: 30, log: true, fmt: fMs }],
  ['compBody', 'Relâche', 'comp', 'rel', 20, 1000, { def: 250, log: true, fmt: fMs }],
  ['compBody', 'Knee', 'comp', 'knee', 0, 24, { def: 8, fmt: (v) => fixed(v, 0) + ' dB' }],
  ['compBody', 'Make-up', 'comp', 'makeup', 0, 12, { def: 0, step: 0.1, fmt: fDb }],
  ['satBody', 'Drive', 'sat', 'drive', 0, 100, { def: 25, fmt: pct, color: '#ff8f5a' }],
  ['satBody', 'Mix', 'sat', 'mix', 0, 100, { def: 50, fmt: pct, color: '#ff8f5a' }],
  ['widthBody', 'Largeur', 'width', 'w', 0, 200, { def: 100, fmt: pct, color: '#4fd1c5' }],
  ['limBody', 'Gain', 'lim', 'gain', -12, 24, { def: 0, step: 0.1, fmt: fDb }],
  ['limBody', 'Plafond', 'lim', 'ceiling', -6, 0, { def: -1, step: 0.1, fmt: (v) => fixed(v, 1) + ' dBTP' }],
  ['limBody', 'Relâche', 'lim', 'rel', 10, 1000, { def: 120, log: true, fmt: fMs }],
];

export const hpfFmt = (v) => (v <= 10.5 ? 'OFF' : fHz(v) + ' Hz');
export const LOWCUT_KNOB = { label: 'Fréq', min: 10, max: 300, log: true, def: 20, fmt: hpfFmt, color: '#aab' };

// Knob descriptors of band i (0-based), bound later to the band's record.
export function bandKnobs(i, type) {
  const d = BAND_DEFAULTS[i];
  const color = BAND_COLORS[i];
  const k = [
    { field: 'f', label: 'Fréq', min: 20, max: 20000, log: true, def: d.f, fmt: (v) => fHz(v) + ' Hz', color },
    { field: 'g', label: 'Gain', min: -15, max: 15, step: 0.1, def: 0, fmt: fDb, color },
  ];
  if (type === 'peaking')
    k.push({ field: 'q', label: 'Q', min: 0.2, max: 10, log: true, def: d.q, fmt: (v) => fixed(v, 2), color });
  return k;
}

// The document's mirror of the mastering settings record and the knob table.
// The engine owns the record; the document edits this mirror and sends each
// edit, so the knobs stay bound to sub-records that are only merged in place.
import { fHz, fDb, fMs, fixed } from './fmt.js';
import shared from './schema.js';

// What the engine defines (defaults, ranges, presets) comes from its own tables.
const { settings: schema } = shared;

const copy = (v) => JSON.parse(JSON.stringify(v));
const at = (rec, dotted) => dotted.split('.').reduce((r, k) => r[k], rec);

export const BAND_DEFAULTS = schema.defaults.eq.bands;

export function DEFAULT() {
  return copy(schema.defaults);
}

export const PRESET_NAMES = schema.presets.map((p) => p.name);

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

// A knob's range and default: the engine's, for the record's number `dotted` ("comp.thr"; a
// band's "eq.bands.f" with the default of band `band`).
function bounds(dotted, band) {
  const [min, max] = schema.ranges[dotted];
  const def = at(schema.defaults, band === undefined ? dotted : dotted.replace('bands.', `bands.${band}.`));
  return { min, max, def };
}

// The module row as the page shows it: [body, label, sub-record key or null for the record
// itself, field, options].
const MODULE_ROW = [
  ['ioBody', 'Gain entrée', null, 'input', { step: 0.1, fmt: fDb }],
  ['compBody', 'Seuil', 'comp', 'thr', { fmt: (v) => fixed(v, 1) + ' dB' }],
  ['compBody', 'Ratio', 'comp', 'ratio', { log: true, fmt: (v) => fixed(v, 1) + ':1' }],
  ['compBody', 'Attaque', 'comp', 'atk', { log: true, fmt: fMs }],
  ['compBody', 'Relâche', 'comp', 'rel', { log: true, fmt: fMs }],
  ['compBody', 'Knee', 'comp', 'knee', { fmt: (v) => fixed(v, 0) + ' dB' }],
  ['compBody', 'Make-up', 'comp', 'makeup', { step: 0.1, fmt: fDb }],
  ['satBody', 'Drive', 'sat', 'drive', { fmt: pct, color: '#ff8f5a' }],
  ['satBody', 'Mix', 'sat', 'mix', { fmt: pct, color: '#ff8f5a' }],
  ['widthBody', 'Largeur', 'width', 'w', { fmt: pct, color: '#4fd1c5' }],
  ['limBody', 'Gain', 'lim', 'gain', { step: 0.1, fmt: fDb }],
  ['limBody', 'Plafond', 'lim', 'ceiling', { step: 0.1, fmt: (v) => fixed(v, 1) + ' dBTP' }],
  ['limBody', 'Relâche', 'lim', 'rel', { log: true, fmt: fMs }],
];

// Knob descriptors of the module row: [body, label, sub-record key or null, field, min, max,
// options with the default].
export const MODULE_KNOBS = MODULE_ROW.map(([body, label, sub, field, opt]) => {
  const { min, max, def } = bounds(sub ? `${sub}.${field}` : field);
  return [body, label, sub, field, min, max, { def, ...opt }];
});

export const hpfFmt = (v) => (v <= 10.5 ? 'OFF' : fHz(v) + ' Hz');
export const LOWCUT_KNOB = { label: 'Fréq', ...bounds('eq.hpf'), log: true, fmt: hpfFmt, color: '#aab' };

// Knob descriptors of band i (0-based), bound later to the band's record.
export function bandKnobs(i, type) {
  const color = BAND_COLORS[i];
  const k = [
    { field: 'f', label: 'Fréq', ...bounds('eq.bands.f', i), log: true, fmt: (v) => fHz(v) + ' Hz', color },
    { field: 'g', label: 'Gain', ...bounds('eq.bands.g', i), step: 0.1, fmt: fDb, color },
  ];
  if (type === 'peaking')
    k.push({ field: 'q', label: 'Q', ...bounds('eq.bands.q', i), log: true, fmt: (v) => fixed(v, 2), color });
  return k;
}

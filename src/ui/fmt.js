// Number and time formatters shared by every panel, and the decibel helpers.
// Halves round upward; negative numbers use the ASCII hyphen-minus.

export const dbToG = (db) => Math.pow(10, db / 20);
export const gToDb = (g) => 20 * Math.log10(Math.max(g, 1e-12));
export const clamp = (v, a, b) => Math.max(a, Math.min(b, v));

// v with d decimals, halves upward (toFixed alone rounds the binary value).
export function fixed(v, d) {
  const p = Math.pow(10, d);
  const x = Math.floor(Number((v * p).toPrecision(12)) + 0.5) / p;
  return (x === 0 ? 0 : x).toFixed(d);
}

export function fmtTime(s) {
  const tenths = Math.max(0, Math.floor(Number((s * 10).toPrecision(12)) + 0.5));
  const min = Math.floor(tenths / 600);
  const rest = tenths - min * 600;
  return String(min).padStart(2, '0') + ':' + (rest / 10).toFixed(1).padStart(4, '0');
}

export const fmtL = (v) => (!Number.isFinite(v) || v <= -70 ? '—' : fixed(v, 1));

export function fHz(v) {
  if (v >= 10000) return fixed(v / 1000, 1) + 'k';
  if (v >= 1000) return fixed(v / 1000, 2) + 'k';
  return fixed(v, 0);
}

export const fDb = (v) => (v > 0.05 ? '+' : '') + fixed(v, 1) + ' dB';
export const fMs = (v) => (v < 10 ? fixed(v, 1) : fixed(v, 0)) + ' ms';

// Canvas font: px + FS pixels of JetBrains Mono. Cached per size so that a
// frame builds no strings.
let fsOffset = 0;
let fontCache = new Map();
export function setFS(fs) {
  if (fs !== fsOffset) {
    fsOffset = fs;
    fontCache = new Map();
  }
}
export const getFS = () => fsOffset;
export function mf(px) {
  let f = fontCache.get(px);
  if (f === undefined) {
    f = px + fsOffset + 'px JetBrains Mono,monospace';
    fontCache.set(px, f);
  }
  return f;
}

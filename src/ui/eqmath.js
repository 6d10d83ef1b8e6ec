// Equaliser curve: the response of the low cut and the five bands, with the
// same filter formulas as the engine's band filters (drawn at once while an
// edit is on its way; the engine's own curve replaces it, see eqSync), the
// view mapping and the pointer edits of the EQ canvas.
import { gToDb, clamp, fHz, fDb, fixed } from './fmt.js';
import shared from './schema.js';

export const EQ_N = shared.eq.points; // the engine's curve has as many points (/api/eq)
export const DBR = 18;
export const eqFreqs = new Float64Array(EQ_N);
for (let i = 0; i < EQ_N; i++) eqFreqs[i] = 20 * Math.pow(1000, i / (EQ_N - 1));

// Normalised coefficients [b0, b1, b2, a1, a2] written into out: the engine's formulas
// (biquadCoeffs), edge cases included. A frequency at 0 or at and above the Nyquist frequency
// makes a filter a constant gain: a low cut passes or stops everything, a shelf is flat or all
// gain, a bell is flat; a bell without a positive Q is all gain.
const constant = (k, out) => {
  out[0] = k; out[1] = 0; out[2] = 0; out[3] = 0; out[4] = 0;
  return out;
};
export function biquad(type, f0, q, g, fs, out) {
  const f = Math.min(Math.max(f0 / (fs / 2), 0), 1);
  const w0 = Math.PI * f;
  const c = Math.cos(w0);
  const s = Math.sin(w0);
  const A = Math.pow(10, g / 40);
  let b0, b1, b2, a0, a1, a2;
  if (type === 'highpass') {
    if (f <= 0) return constant(1, out);
    if (f >= 1) return constant(0, out);
    const al = s / (2 * Math.pow(10, q / 20));
    b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2; a0 = 1 + al; a1 = -2 * c; a2 = 1 - al;
  } else if (type === 'peaking') {
    if (f <= 0 || f >= 1) return constant(1, out);
    if (!(q > 0)) return constant(A * A, out);
    const al = s / (2 * q);
    b0 = 1 + al * A; b1 = -2 * c; b2 = 1 - al * A; a0 = 1 + al / A; a1 = -2 * c; a2 = 1 - al / A;
  } else {
    const low = type === 'lowshelf';
    if (f <= 0) return constant(low ? 1 : A * A, out);
    if (f >= 1) return constant(low ? A * A : 1, out);
    const r = s * Math.sqrt(2 * A);
    if (low) {
      b0 = A * (A + 1 - (A - 1) * c + r); b1 = 2 * A * (A - 1 - (A + 1) * c); b2 = A * (A + 1 - (A - 1) * c - r);
      a0 = A + 1 + (A - 1) * c + r; a1 = -2 * (A - 1 + (A + 1) * c); a2 = A + 1 + (A - 1) * c - r;
    } else {
      b0 = A * (A + 1 + (A - 1) * c + r); b1 = -2 * A * (A - 1 + (A + 1) * c); b2 = A * (A + 1 + (A - 1) * c - r);
      a0 = A + 1 - (A - 1) * c + r; a1 = 2 * (A - 1 - (A + 1) * c); a2 = A + 1 - (A - 1) * c - r;
    }
  }
  out[0] = b0 / a0; out[1] = b1 / a0; out[2] = b2 / a0; out[3] = a1 / a0; out[4] = a2 / a0;
  return out;
}

// Above the Nyquist frequency a response holds its value there, as the engine's does.
export function magDb(k, f, fs) {
  const w = (2 * Math.PI * Math.min(f, fs / 2)) / fs;
  const c1 = Math.cos(w), s1 = Math.sin(w), c2 = Math.cos(2 * w), s2 = Math.sin(2 * w);
  const nr = k[0] + k[1] * c1 + k[2] * c2;
  const ni = -(k[1] * s1 + k[2] * s2);
  const dr = 1 + k[3] * c1 + k[4] * c2;
  const di = -(k[3] * s1 + k[4] * s2);
  return gToDb(Math.sqrt((nr * nr + ni * ni) / (dr * dr + di * di)));
}

// Fills total (EQ_N) and bands (5 × EQ_N) from the settings' eq record.
const co = new Float64Array(5);
export function computeEq(eq, fs, total, bands) {
  total.fill(0);
  if (eq.on && eq.hpf > 10.5) {
    biquad('highpass', eq.hpf, 0.707, 0, fs, co);
    for (let i = 0; i < EQ_N; i++) total[i] += magDb(co, eqFreqs[i], fs);
  }
  for (let b = 0; b < 5; b++) {
    const band = eq.bands[b];
    biquad(band.type, band.f, band.q, eq.on ? band.g : 0, fs, co);
    const out = bands[b];
    for (let i = 0; i < EQ_N; i++) {
      out[i] = magDb(co, eqFreqs[i], fs);
      total[i] += out[i];
    }
  }
}

// ---- view mapping (W × H layout pixels) -----------------------------------

const LN1000 = Math.log(1000);
export const xOf = (f, W) => (W * Math.log(f / 20)) / LN1000;
export const yOf = (db, H) => H * (0.5 - db / (2 * DBR));
export const fAt = (x, W) => 20 * Math.pow(1000, x / W);
export const dbAt = (y, H) => (0.5 - y / H) * 2 * DBR;

// Nearest handle closer than 16 px (the lower number on a tie), or −1.
export function hitBand(bands, x, y, W, H) {
  let best = -1;
  let bestD = 16;
  for (let b = 0; b < bands.length; b++) {
    const d = Math.hypot(xOf(bands[b].f, W) - x, yOf(bands[b].g, H) - y);
    if (d < bestD) {
      bestD = d;
      best = b;
    }
  }
  return best;
}

// ---- pointer edits --------------------------------------------------------

// The engine's ranges of a band's numbers: [min, max] of f, g and q.
const RANGE_F = shared.settings.ranges['eq.bands.f'];
const RANGE_G = shared.settings.ranges['eq.bands.g'];
const RANGE_Q = shared.settings.ranges['eq.bands.q'];

// A dragged handle at (x, y): frequency clamped to its range (20 … 20000 Hz,
// not rounded), gain rounded to 0.1 dB and clamped to its range (±15 dB).
export function dragTo(band, x, y, W, H) {
  band.f = clamp(fAt(x, W), RANGE_F[0], RANGE_F[1]);
  band.g = clamp(Math.round(dbAt(y, H) * 10) / 10, RANGE_G[0], RANGE_G[1]);
}

// The wheel over a bell: Q × 1.1 per notch away from the user (deltaY < 0),
// ÷ 1.1 towards, within its range (0.2 … 10). False when the band takes no
// wheel (a shelf, or no movement), so the page scrolls as usual.
export function wheelQ(band, deltaY) {
  if (band.type !== 'peaking' || !deltaY) return false;
  band.q = clamp(deltaY < 0 ? band.q * 1.1 : band.q / 1.1, RANGE_Q[0], RANGE_Q[1]);
  return true;
}

// Double-click: the band's factory frequency and Q, gain 0.
export function resetBand(band, factory) {
  band.f = factory.f;
  band.q = factory.q;
  band.g = 0;
}

// "1.20k Hz  +2.5 dB  Q 1.00" (Q for a bell only).
export const readoutText = (band) =>
  fHz(band.f) + ' Hz  ' + fDb(band.g) + (band.type === 'peaking' ? '  Q ' + fixed(band.q, 2) : '');

// Where the readout starts: right of and above the handle, kept inside the canvas.
export const readoutAt = (x, y, W, H) => [clamp(x + 12, 4, W - 170), clamp(y - 12, 14, H - 8)];

// ---- the engine's curve ---------------------------------------------------

// What is drawn follows the mirror at once (computeEq after every local
// change) and is replaced by the engine's curve, computed with the chain's
// own filters at the live rate, once the engine has every edit.
export const eqSync = () => ({ rev: -1, rate: 0, fromEngine: false, busy: false, localSeq: 0, wait: 0 });

// After a local recomputation.
export function localCurve(sync) {
  sync.localSeq++;
  sync.fromEngine = false;
}

// Whether to ask the engine now: nothing on its way, every edit with the
// engine, and the curve drawn not yet the engine's for its revision and rate.
export function wantEngineCurve(sync, frameRev, frameRate, idle) {
  if (sync.busy || !idle) return false;
  if (sync.wait > 0) {
    sync.wait--;
    return false;
  }
  return !sync.fromEngine || frameRev > sync.rev || frameRate !== sync.rate;
}

// Takes the engine's reply into total and bands when it still describes the
// mirror: no local change since it was asked (askedSeq), every edit with the
// engine, and not older than the revision the mirror was last told.
export function acceptEngineCurve(sync, reply, askedSeq, idle, mirrorRev, total, bands) {
  const ok =
    reply &&
    typeof reply.rev === 'number' &&
    Array.isArray(reply.total) &&
    reply.total.length === EQ_N &&
    Array.isArray(reply.bands) &&
    reply.bands.length === bands.length &&
    reply.bands.every((b) => Array.isArray(b) && b.length === EQ_N);
  if (!ok) {
    sync.wait = 60; // a broken reply: ask again a second later
    return false;
  }
  if (!idle || askedSeq !== sync.localSeq || reply.rev < mirrorRev) return false;
  total.set(reply.total);
  for (let b = 0; b < bands.length; b++) bands[b].set(reply.bands[b]);
  sync.rev = reply.rev;
  sync.rate = reply.sampleRate;
  sync.fromEngine = true;
  return true;
}

// Equaliser curve: the response of the low cut and the five bands, with the
// same filter formulas as the engine's band filters.
import { gToDb } from './fmt.js';

export const EQ_N = 360;
export const DBR = 18;
export const eqFreqs = new Float64Array(EQ_N);
for (let i = 0; i < EQ_N; i++) eqFreqs[i] = 20 * Math.pow(1000, i / (EQ_N - 1));

// Normalised coefficients [b0, b1, b2, a1, a2] written into out.
export function biquad(type, f0, q, g, fs, out) {
  const nyq = fs / 2;
  const w0 = (2 * Math.PI * Math.min(Math.max(f0, 0), nyq)) / fs;
  const c = Math.cos(w0);
  const s = Math.sin(w0);
  const A = Math.pow(10, g / 40);
  let b0, b1, b2, a0, a1, a2;
  if (type === 'highpass') {
    const al = s / (2 * Math.pow(10, q / 20));
    b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2; a0 = 1 + al; a1 = -2 * c; a2 = 1 - al;
  } else if (type === 'peaking') {
    const al = s / (2 * Math.max(q, 1e-6));
    b0 = 1 + al * A; b1 = -2 * c; b2 = 1 - al * A; a0 = 1 + al / A; a1 = -2 * c; a2 = 1 - al / A;
  } else {
    const r = s * Math.sqrt(2 * A);
    if (type === 'lowshelf') {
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

export function magDb(k, f, fs) {
  const w = (2 * Math.PI * f) / fs;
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

// Meter and gain-reduction ballistics, readout rules and waveform marks.
import { gToDb, clamp } from './fmt.js';

export const PEAK_FALL = 24; // dB/s
export const RMS_FALL = 18;
export const HOLD_FALL = 20;
export const HOLD_TIME = 1.5; // s
export const GR_RECOVER = 15; // dB/s

export function newDisp() {
  return { pk: [-90, -90], rms: [-90, -90], hold: [-90, -90], holdT: [0, 0], comp: 0, lim: 0 };
}

// pk, rms: linear values of the latest snapshot; dt in seconds (≤ 0.1).
export function meterStep(disp, pk, rms, dt) {
  for (let c = 0; c < 2; c++) {
    const p = gToDb(pk[c]);
    const r = gToDb(rms[c]);
    disp.pk[c] = Math.max(p, disp.pk[c] - PEAK_FALL * dt);
    disp.rms[c] = Math.max(r, disp.rms[c] - RMS_FALL * dt);
    if (p >= disp.hold[c]) {
      disp.hold[c] = p;
      disp.holdT[c] = HOLD_TIME;
    } else {
      disp.holdT[c] -= dt;
      if (disp.holdT[c] < 0) disp.hold[c] -= HOLD_FALL * dt;
    }
  }
}

// compReduction in dB (≤ 0); limGain linear, the lowest since the last frame.
export function grStep(disp, compReduction, limGain, dt) {
  const c = Math.min(compReduction, disp.comp + GR_RECOVER * dt);
  disp.comp = Number.isNaN(c) ? 0 : c;
  disp.lim = Math.min(gToDb(limGain), disp.lim + GR_RECOVER * dt);
}

// Level scale of the meter canvas: +3 dBFS at the top, −60 at the bottom.
export const levelY = (db, top, h) => top + h * (1 - (clamp(db, -60, 3) + 60) / 63);
// Gain-reduction scale: 0 dB at the top, −20 at the bottom.
export const grY = (db, top, h) => top + h * clamp(-db / 20, 0, 1);
export const grFill = (db) => clamp(-db / 20, 0, 1) * 100;

// Delta badge: class for the distance d = I − target (LU).
export const deltaClass = (d) => (Math.abs(d) <= 1 ? 'ok' : d < -1 ? 'lo' : 'hi');

// Waveform time marks: a multiple of 10 s giving at most about twelve marks.
export const markInterval = (duration) => Math.max(10, Math.ceil(duration / 12 / 10) * 10);

// Correlation marker position in percent of the bar.
export const corrPos = (corr) => ((clamp(corr, -1, 1) + 1) / 2) * 100;

// Waveform overview, play head and time marks.
import { frame, F } from './engine.js';
import { fit } from './screen.js';
import { fmtTime, mf } from './fmt.js';
import { markInterval } from './ballistics.js';
import { view } from './view.js';

export const PAIRS = 2400;

// Accepts the track's overview as a flat [min, max, …] list or as pairs.
export function setWavePeaks(raw) {
  view.waveImgs = null;
  if (!Array.isArray(raw) || raw.length === 0) {
    view.wavePeaks = null;
    return;
  }
  const flat = Array.isArray(raw[0]) ? raw.flat() : raw;
  const p = new Float32Array(PAIRS * 2);
  p.set(flat.slice(0, PAIRS * 2));
  view.wavePeaks = p;
}

function envelope(W, H, colors) {
  const ratio = window.devicePixelRatio || 1;
  const cv = document.createElement('canvas');
  cv.width = Math.max(1, Math.round(W * ratio));
  cv.height = Math.max(1, Math.round(H * ratio));
  const ctx = cv.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  const g = ctx.createLinearGradient(0, 0, 0, H);
  g.addColorStop(0, colors[0]);
  g.addColorStop(0.5, colors[1]);
  g.addColorStop(1, colors[0]);
  ctx.fillStyle = g;
  const mid = H / 2;
  const P = view.wavePeaks;
  for (let x = 0; x < W; x++) {
    const i0 = Math.floor((x / W) * PAIRS);
    const i1 = Math.min(PAIRS, Math.max(i0 + 1, Math.floor(((x + 1) / W) * PAIRS)));
    let mn = 0;
    let mx = 0;
    for (let i = i0; i < i1; i++) {
      if (P[2 * i] < mn) mn = P[2 * i];
      if (P[2 * i + 1] > mx) mx = P[2 * i + 1];
    }
    ctx.fillRect(x, mid - mx * mid * 0.92, 1, Math.max(1, (mx - mn) * mid * 0.92));
  }
  return cv;
}

export function makeWaveImgs(W, H) {
  view.waveImgs = { W, H, dim: envelope(W, H, view.TH.waveDim), hi: envelope(W, H, view.TH.waveHi) };
}

// Time-mark labels, built once per track duration.
const marks = { duration: -1, T: 10, labels: [] };

let cv = null;
export function drawWave() {
  if (!cv) cv = document.getElementById('waveCv');
  const { ctx, W, H } = fit(cv);
  ctx.clearRect(0, 0, W, H);
  ctx.fillStyle = '#1d2027';
  ctx.fillRect(0, Math.floor(H / 2), W, 1);
  const dur = frame.hdr[F.DURATION];
  if (!view.track || !view.wavePeaks || !(dur > 0)) return;
  const imgs = view.waveImgs;
  if (!imgs || imgs.W !== W || imgs.H !== H) makeWaveImgs(W, H);
  const px = Math.min(1, Math.max(0, frame.hdr[F.POS] / dur)) * W;
  ctx.drawImage(view.waveImgs.dim, 0, 0, W, H);
  if (px > 0) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, px, H);
    ctx.clip();
    ctx.drawImage(view.waveImgs.hi, 0, 0, W, H);
    ctx.restore();
  }
  ctx.fillStyle = '#fff';
  ctx.fillRect(px - 0.75, 0, 1.5, H);
  ctx.save();
  ctx.shadowColor = view.TH.acc;
  ctx.shadowBlur = 8;
  ctx.fillRect(px - 0.5, 0, 1, H);
  ctx.restore();

  if (marks.duration !== dur) {
    marks.duration = dur;
    marks.T = markInterval(dur);
    marks.labels = [];
    for (let t = 0; t < dur; t += marks.T) marks.labels.push(fmtTime(t).slice(0, -2));
  }
  ctx.fillStyle = '#8b929f';
  ctx.font = mf(10);
  ctx.textAlign = 'left';
  for (let i = 0; i < marks.labels.length; i++) {
    const x = ((i * marks.T) / dur) * W;
    if (i > 0) ctx.fillRect(x, H - 5, 1, 5); // the first would sit on the rounded left edge
    ctx.fillText(marks.labels[i], x + 3, H - 4);
  }
}

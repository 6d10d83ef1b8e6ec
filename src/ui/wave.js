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

// The panel is three stacked layers: the envelope (a canvas holding the dimmed envelope with the
// played part bright), the time marks, and the play head (a box moved by a transform). The
// envelope is drawn whole only when its size, the theme, the track or its duration change; as
// the track plays only the strip between the last position and the new one is drawn again, so a
// frame repaints a few pixels of the panel, not the panel.
const els = { base: null, marksCv: null, head: null };
const drawn = { W: -1, H: -1, TH: null, peaks: null, dur: -1, has: false };
const head = { x: NaN, shown: false, played: 0 };

function layers() {
  if (els.base) return;
  els.base = document.getElementById('waveCv');
  els.marksCv = document.getElementById('waveMarks');
  els.head = document.getElementById('waveHead');
}

function drawMarks(dur) {
  const { ctx, W, H } = fit(els.marksCv);
  ctx.clearRect(0, 0, W, H);
  if (!(dur > 0)) return;
  if (marks.duration !== dur) {
    marks.duration = dur;
    marks.T = markInterval(dur);
    marks.labels = [];
    for (let t = 0; t < dur; t += marks.T) marks.labels.push(fmtTime(t).slice(0, -2));
  }
  ctx.font = mf(10);
  ctx.textAlign = 'left';
  for (let i = 0; i < marks.labels.length; i++) {
    const x = ((i * marks.T) / dur) * W;
    const text = marks.labels[i];
    const w = ctx.measureText(text).width;
    // a dark plate under each label keeps it readable over a loud waveform
    ctx.fillStyle = 'rgba(10,11,14,0.78)';
    ctx.fillRect(x + 1, H - 15, w + 5, 13);
    ctx.fillStyle = '#8b929f';
    if (i > 0) ctx.fillRect(x, H - 5, 1, 5); // the first would sit on the rounded left edge
    ctx.fillStyle = '#aab0bb';
    ctx.fillText(text, x + 3, H - 5);
  }
}

// Repaints the envelope between x0 and x1 (layout pixels): bright left of `played`, dim right.
function paintStrip(ctx, x0, x1, played, H) {
  const ratio = window.devicePixelRatio || 1;
  const imgs = view.waveImgs;
  const a = Math.max(0, Math.floor(x0 * ratio));
  const b = Math.min(imgs.dim.width, Math.ceil(x1 * ratio));
  if (b <= a) return;
  const split = Math.min(b, Math.max(a, Math.round(played * ratio)));
  ctx.clearRect(a / ratio, 0, (b - a) / ratio, H);
  ctx.fillStyle = '#1d2027';
  ctx.fillRect(a / ratio, Math.floor(H / 2), (b - a) / ratio, 1);
  const ph = imgs.dim.height;
  if (split > a) ctx.drawImage(imgs.hi, a, 0, split - a, ph, a / ratio, 0, (split - a) / ratio, H);
  if (b > split) ctx.drawImage(imgs.dim, split, 0, b - split, ph, split / ratio, 0, (b - split) / ratio, H);
}

export function drawWave() {
  layers();
  const { ctx, W, H } = fit(els.base);
  const dur = frame.hdr[F.DURATION];
  const has = !!(view.track && view.wavePeaks && dur > 0);
  const ratio = window.devicePixelRatio || 1;
  const px = has ? Math.round(Math.min(1, Math.max(0, frame.hdr[F.POS] / dur)) * W * ratio) / ratio : 0;
  if (W !== drawn.W || H !== drawn.H || view.TH !== drawn.TH || view.wavePeaks !== drawn.peaks ||
      (has && dur !== drawn.dur) || has !== drawn.has || !view.waveImgs) {
    Object.assign(drawn, { W, H, TH: view.TH, peaks: view.wavePeaks, dur, has });
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = '#1d2027';
    ctx.fillRect(0, Math.floor(H / 2), W, 1);
    if (has) {
      makeWaveImgs(W, H);
      paintStrip(ctx, 0, W, px, H);
    } else {
      view.waveImgs = { W, H, dim: null, hi: null }; // nothing to draw until a track
    }
    drawMarks(has ? dur : 0);
    head.played = px;
    head.x = NaN;
  }
  if (has !== head.shown) {
    head.shown = has;
    els.head.style.visibility = has ? '' : 'hidden';
  }
  if (!has || px === head.x) return;
  head.x = px;
  if (px !== head.played) {
    paintStrip(ctx, Math.min(px, head.played) - 1, Math.max(px, head.played) + 1, px, H);
    head.played = px;
  }
  els.head.style.transform = 'translateX(' + px + 'px)';
}

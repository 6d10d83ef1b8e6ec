// The EQ panel's canvas: grid, live spectrum, curve and band handles.
import { frame, flag, FLAG, F, fetchEq, editsIdle, settings, logLink } from './engine.js';
import { fit } from './screen.js';
import { mf, getFS, clamp } from './fmt.js';
import {
  EQ_N, DBR, eqFreqs, computeEq, xOf, yOf, hitBand, dragTo, wheelQ, resetBand, readoutText, readoutAt,
  eqSync, localCurve, wantEngineCurve, acceptEngineCurve,
} from './eqmath.js';
import { BAND_COLORS, BAND_DEFAULTS } from './model.js';
import { changed, refreshUI, selectBand } from './build.js';
import { renderKnobs } from './knob.js';
import { view } from './view.js';

const GRID = [20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 2000, 3000, 4000,
  5000, 6000, 7000, 8000, 9000, 10000, 20000];
const MAJOR = new Set([20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]);
const LABELS = { 50: '50', 100: '100', 200: '200', 500: '500', 1000: '1k', 2000: '2k', 5000: '5k', 10000: '10k' };
const DB_LINES = [12, 6, 0, -6, -12];
const DB_LABELS = ['+12', '+6', '0', '-6', '-12'];
const NUMS = ['1', '2', '3', '4', '5'];

const total = new Float64Array(EQ_N);
const bandCurves = [0, 1, 2, 3, 4].map(() => new Float64Array(EQ_N));
const sync = eqSync();
let state = null;
let cv = null;
const grad = { H: -1, TH: null, g: null };
const readout = { f: NaN, g: NaN, q: NaN, text: '' };
let specY = new Float32Array(0);

export function initEqView(st) {
  state = st;
  cv = document.getElementById('eqCv');
}

// Asks the engine for its curve; the answer replaces the local one if it still holds.
function askEngine() {
  sync.busy = true;
  const asked = sync.localSeq;
  fetchEq()
    .then((r) => {
      acceptEngineCurve(sync, r, asked, editsIdle(), settings.rev, total, bandCurves);
      curveRev++; // redrawn whether or not it was taken: cheap, and never stale
    })
    .catch((e) => {
      sync.wait = 60;
      logLink('courbe EQ', e);
    })
    .finally(() => {
      sync.busy = false;
    });
}

// The canvas is composed of three pictures: the grid (drawn once per size), the live spectrum
// (drawn when its points move) and the curve with its handles (drawn when the curve, the bands,
// the selection, the greying or the theme change). A frame where none moved draws nothing.
let curveRev = 0;
const layer = (cv, W, H) => {
  const ratio = window.devicePixelRatio || 1;
  const c = cv || document.createElement('canvas');
  c.width = Math.max(1, Math.round(W * ratio));
  c.height = Math.max(1, Math.round(H * ratio));
  const ctx = c.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return c;
};
const gridL = { W: -1, H: -1, cv: null };
const curveL = { W: -1, H: -1, cv: null, rev: -1, sel: -2, dimmed: null, TH: null, font: '', bands: '' };
const shown = { live: null, specSum: NaN, grid: null, curve: null };

function drawGrid(W, H) {
  gridL.W = W;
  gridL.H = H;
  gridL.cv = layer(gridL.cv, W, H);
  const ctx = gridL.cv.getContext('2d');
  ctx.lineWidth = 1;
  ctx.font = mf(10);
  ctx.textAlign = 'left';
  for (const f of GRID) {
    const x = Math.round(xOf(f, W)) + 0.5;
    ctx.fillStyle = MAJOR.has(f) ? '#20242c' : '#171a20';
    ctx.fillRect(x - 0.5, 0, 1, H);
  }
  ctx.fillStyle = '#7a818d';
  for (const f of GRID) if (LABELS[f]) ctx.fillText(LABELS[f], Math.round(xOf(f, W)) + 3.5, H - 6);
  for (let i = 0; i < DB_LINES.length; i++) {
    const y = Math.round(yOf(DB_LINES[i], H));
    ctx.fillStyle = DB_LINES[i] === 0 ? '#2c313b' : '#1b1e25';
    ctx.fillRect(0, y, W, 1);
    ctx.fillStyle = '#7a818d';
    ctx.fillText(DB_LABELS[i], 5, y - 3);
  }
}

const bandsKey = () => {
  let k = '';
  for (const b of state.eq.bands) k += b.f + ',' + b.g + ',' + b.q + ';';
  return k;
};

function curveChanged(W, H, sel, dimmed, TH) {
  const k = bandsKey();
  if (curveL.W === W && curveL.H === H && curveL.rev === curveRev && curveL.sel === sel && curveL.dimmed === dimmed &&
      curveL.TH === TH && curveL.font === view.handleFont && curveL.bands === k) return false;
  Object.assign(curveL, { W, H, rev: curveRev, sel, dimmed, TH, font: view.handleFont, bands: k });
  return true;
}

function drawCurve(W, H, sel, dimmed, TH) {
  curveL.cv = layer(curveL.cv, W, H);
  const ctx = curveL.cv.getContext('2d');
  const colors = TH.bands || BAND_COLORS;
  const y0 = yOf(0, H);
  if (sel >= 0 && !dimmed) {
    const c = bandCurves[sel];
    ctx.beginPath();
    ctx.moveTo(0, y0);
    for (let i = 0; i < EQ_N; i++) ctx.lineTo(xOf(eqFreqs[i], W), yOf(c[i], H));
    ctx.lineTo(W, y0);
    ctx.closePath();
    ctx.fillStyle = colors[sel] + '22';
    ctx.fill();
  }
  ctx.beginPath();
  ctx.moveTo(0, y0);
  for (let i = 0; i < EQ_N; i++) ctx.lineTo(xOf(eqFreqs[i], W), yOf(clamp(total[i], -1.2 * DBR, 1.2 * DBR), H));
  ctx.lineTo(W, y0);
  ctx.closePath();
  ctx.fillStyle = dimmed ? 'rgba(255,255,255,0.03)' : view.accFill;
  ctx.fill();
  ctx.beginPath();
  for (let i = 0; i < EQ_N; i++) {
    const x = xOf(eqFreqs[i], W);
    const y = yOf(clamp(total[i], -1.2 * DBR, 1.2 * DBR), H);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.lineJoin = 'round';
  if (!dimmed) {
    // the glow: two wide translucent strokes under the line (no shadow blur)
    ctx.strokeStyle = 'rgba(' + TH.accRGB + ',0.10)';
    ctx.lineWidth = 9;
    ctx.stroke();
    ctx.strokeStyle = 'rgba(' + TH.accRGB + ',0.22)';
    ctx.lineWidth = 5;
    ctx.stroke();
  }
  ctx.lineWidth = 2;
  ctx.strokeStyle = dimmed ? '#555b66' : TH.acc;
  ctx.stroke();

  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = view.handleFont;
  for (let b = 0; b < 5; b++) {
    const band = state.eq.bands[b];
    const x = xOf(band.f, W);
    const y = yOf(band.g, H);
    const col = dimmed ? '#555b66' : colors[b];
    const on = b === sel;
    ctx.beginPath();
    ctx.arc(x, y, on ? 9 : 7, 0, 2 * Math.PI);
    ctx.fillStyle = on ? col : '#0f1115';
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = col;
    ctx.stroke();
    ctx.fillStyle = on ? '#0f1115' : col;
    ctx.fillText(NUMS[b], x, y + 0.5);
  }
  ctx.textBaseline = 'alphabetic';
  if (sel >= 0) {
    const band = state.eq.bands[sel];
    if (readout.f !== band.f || readout.g !== band.g || readout.q !== band.q || readout.band !== sel) {
      readout.f = band.f;
      readout.g = band.g;
      readout.q = band.q;
      readout.band = sel;
      readout.text = readoutText(band);
    }
    const [rx, ry] = readoutAt(xOf(band.f, W), yOf(band.g, H), W, H);
    ctx.textAlign = 'left';
    ctx.font = mf(10);
    ctx.fillStyle = '#e8eaef';
    ctx.fillText(readout.text, rx, ry);
  }
}

// The spectrum's points for this frame, one per 2 px, the loudest bin of each, tilted +3 dB/oct;
// returns how many, and a fingerprint to tell whether they moved.
function spectrumPoints(W, H, rate, N) {
  const S = frame.spectrum;
  const n = Math.floor(W / 2) + 1;
  if (specY.length < n) specY = new Float32Array(n + 64);
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const x = 2 * i;
    const f0 = 20 * Math.pow(1000, x / W);
    const f1 = 20 * Math.pow(1000, (x + 2) / W);
    const b0 = Math.floor((f0 / (rate / 2)) * N);
    const b1 = Math.max(b0 + 1, Math.floor((f1 / (rate / 2)) * N));
    let m = -200;
    for (let b = b0; b < b1 && b < N; b++) if (S[b] > m) m = S[b];
    m += 3 * Math.log2(f0 / 1000);
    const y = Math.round(clamp(H * (1 - (m + 92) / 86), 0, H) * 4) / 4;
    specY[i] = y;
    sum += y * (i + 1);
  }
  return { n, sum };
}

// `specDue`: the spectrum may move in this frame (the loop moves it at most every other display
// frame: half the painting, and no visible loss for an analyser).
export function drawEq(specDue = true) {
  const { ctx, W, H } = fit(cv);
  const gridNew = gridL.W !== W || gridL.H !== H;
  if (gridNew) drawGrid(W, H);
  const live = frame.ok && flag(FLAG.audioOk);
  if (!live) {
    if (gridNew || shown.live !== false) {
      ctx.clearRect(0, 0, W, H);
      ctx.drawImage(gridL.cv, 0, 0, W, H);
      shown.live = false;
    }
    return;
  }
  const TH = view.TH;
  const rate = frame.hdr[F.RATE] || 48000;
  const N = Math.min(frame.hdr[F.SPEC_BINS] | 0, frame.spectrum.length);

  if (view.eqDirty) {
    computeEq(state.eq, rate, total, bandCurves);
    view.eqDirty = false;
    localCurve(sync);
    curveRev++;
  }
  if (wantEngineCurve(sync, frame.hdr[F.SETTINGS_REV], rate, editsIdle())) askEngine();
  const dimmed = flag(FLAG.bypass) || !state.eq.on;
  const sel = view.selBand;
  const curveNew = curveChanged(W, H, sel, dimmed, TH);
  if (curveNew) drawCurve(W, H, sel, dimmed, TH);
  if (specDue || gridNew || shown.n === undefined) {
    const sp = N > 0 ? spectrumPoints(W, H, rate, N) : { n: 0, sum: -1 };
    shown.n = sp.n;
    shown.nextSum = sp.sum;
  }
  const spec = { n: shown.n, sum: shown.nextSum };
  if (!gridNew && !curveNew && shown.live === true && spec.sum === shown.specSum && shown.TH === TH) return;
  shown.live = true;
  shown.specSum = spec.sum;
  shown.TH = TH;

  ctx.clearRect(0, 0, W, H);
  ctx.drawImage(gridL.cv, 0, 0, W, H);
  if (spec.n > 0) {
    if (grad.H !== H || grad.TH !== TH) {
      grad.H = H;
      grad.TH = TH;
      grad.g = ctx.createLinearGradient(0, 0, 0, H);
      grad.g.addColorStop(0, 'rgba(' + TH.spec + ',0.35)');
      grad.g.addColorStop(1, 'rgba(' + TH.spec + ',0.02)');
    }
    const n = spec.n;
    ctx.beginPath();
    ctx.moveTo(0, H);
    for (let i = 0; i < n; i++) ctx.lineTo(2 * i, specY[i]);
    ctx.lineTo(2 * (n - 1), H);
    ctx.closePath();
    ctx.fillStyle = grad.g;
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = view.specLine;
    ctx.beginPath();
    ctx.moveTo(0, specY[0]);
    for (let i = 1; i < n; i++) ctx.lineTo(2 * i, specY[i]);
    ctx.stroke();
  }
  ctx.drawImage(curveL.cv, 0, 0, W, H);
}

export const handleFontFor = () => '600 ' + (9 + getFS()) + 'px Inter, system-ui, sans-serif';

// ---- pointer editing of the handles ------------------------------------------


export function eqPointer() {
  let drag = -1;
  const local = (e) => {
    const r = cv.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top, W: r.width, H: r.height };
  };
  cv.addEventListener('pointerdown', (e) => {
    const p = local(e);
    const b = hitBand(state.eq.bands, p.x, p.y, p.W, p.H);
    if (b < 0) return;
    drag = b;
    selectBand(b);
    cv.setPointerCapture(e.pointerId);
  });
  cv.addEventListener('pointermove', (e) => {
    const p = local(e);
    if (drag < 0) {
      cv.style.cursor = hitBand(state.eq.bands, p.x, p.y, p.W, p.H) >= 0 ? 'grab' : 'default';
      return;
    }
    cv.style.cursor = 'grabbing';
    dragTo(state.eq.bands[drag], p.x, p.y, p.W, p.H);
    changed('eq');
    renderKnobs();
  });
  const end = () => {
    drag = -1;
  };
  cv.addEventListener('pointerup', end);
  cv.addEventListener('pointercancel', end);
  cv.addEventListener('dblclick', (e) => {
    const p = local(e);
    const b = hitBand(state.eq.bands, p.x, p.y, p.W, p.H);
    if (b < 0) return;
    resetBand(state.eq.bands[b], BAND_DEFAULTS[b]);
    changed('eq');
    refreshUI();
  });
  cv.addEventListener(
    'wheel',
    (e) => {
      const p = local(e);
      let b = hitBand(state.eq.bands, p.x, p.y, p.W, p.H);
      if (b < 0) b = view.selBand;
      if (b < 0 || !wheelQ(state.eq.bands[b], e.deltaY)) return;
      e.preventDefault();
      selectBand(b);
      changed('eq');
      renderKnobs();
    },
    { passive: false }
  );
}

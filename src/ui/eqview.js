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
    .then((r) => acceptEngineCurve(sync, r, asked, editsIdle(), settings.rev, total, bandCurves))
    .catch((e) => {
      sync.wait = 60;
      logLink('courbe EQ', e);
    })
    .finally(() => {
      sync.busy = false;
    });
}

export function drawEq() {
  const { ctx, W, H } = fit(cv);
  ctx.clearRect(0, 0, W, H);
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
  if (!frame.ok || !flag(FLAG.audioOk)) return;
  const TH = view.TH;
  const rate = frame.hdr[F.RATE] || 48000;
  const N = Math.min(frame.hdr[F.SPEC_BINS] | 0, frame.spectrum.length);

  // spectrum, one point per 2 px, the loudest bin of each, tilted +3 dB/oct
  if (N > 0) {
    if (grad.H !== H || grad.TH !== TH) {
      grad.H = H;
      grad.TH = TH;
      grad.g = ctx.createLinearGradient(0, 0, 0, H);
      grad.g.addColorStop(0, 'rgba(' + TH.spec + ',0.35)');
      grad.g.addColorStop(1, 'rgba(' + TH.spec + ',0.02)');
    }
    const S = frame.spectrum;
    const n = Math.floor(W / 2) + 1;
    if (specY.length < n) specY = new Float32Array(n + 64);
    for (let i = 0; i < n; i++) {
      const x = 2 * i;
      const f0 = 20 * Math.pow(1000, x / W);
      const f1 = 20 * Math.pow(1000, (x + 2) / W);
      const b0 = Math.floor((f0 / (rate / 2)) * N);
      const b1 = Math.max(b0 + 1, Math.floor((f1 / (rate / 2)) * N));
      let m = -200;
      for (let b = b0; b < b1 && b < N; b++) if (S[b] > m) m = S[b];
      m += 3 * Math.log2(f0 / 1000);
      specY[i] = clamp(H * (1 - (m + 92) / 86), 0, H);
    }
    ctx.beginPath();
    ctx.moveTo(0, H);
    for (let i = 0; i < n; i++) ctx.lineTo(2 * i, specY[i]);
    ctx.lineTo(2 * (n - 1), H);
    ctx.closePath();
    ctx.fillStyle = grad.g;
    ctx.fill();
    ctx.strokeStyle = view.specLine;
    ctx.beginPath();
    ctx.moveTo(0, specY[0]);
    for (let i = 1; i < n; i++) ctx.lineTo(2 * i, specY[i]);
    ctx.stroke();
  }

  if (view.eqDirty) {
    computeEq(state.eq, rate, total, bandCurves);
    view.eqDirty = false;
    localCurve(sync);
  }
  if (wantEngineCurve(sync, frame.hdr[F.SETTINGS_REV], rate, editsIdle())) askEngine();
  const dimmed = flag(FLAG.bypass) || !state.eq.on;
  const y0 = yOf(0, H);
  const sel = view.selBand;
  if (sel >= 0 && !dimmed) {
    const c = bandCurves[sel];
    ctx.beginPath();
    ctx.moveTo(0, y0);
    for (let i = 0; i < EQ_N; i++) ctx.lineTo(xOf(eqFreqs[i], W), yOf(c[i], H));
    ctx.lineTo(W, y0);
    ctx.closePath();
    ctx.fillStyle = BAND_COLORS[sel] + '22';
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
  ctx.save();
  ctx.lineWidth = 2;
  ctx.strokeStyle = dimmed ? '#555b66' : TH.acc;
  if (!dimmed) {
    ctx.shadowColor = TH.accDeep;
    ctx.shadowBlur = 10;
  }
  ctx.stroke();
  ctx.restore();

  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = view.handleFont;
  for (let b = 0; b < 5; b++) {
    const band = state.eq.bands[b];
    const x = xOf(band.f, W);
    const y = yOf(band.g, H);
    const col = dimmed ? '#555b66' : BAND_COLORS[b];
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

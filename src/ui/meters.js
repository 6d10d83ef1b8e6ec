// Loudness panel: bar meters, gain reduction, readouts, correlation, scope.
import { frame, flag, FLAG } from './engine.js';
import { newDisp, meterStep, grStep, levelY, grY, grFill, deltaClass, corrPos } from './ballistics.js';
import { fit } from './screen.js';
import { gToDb, fmtL, fixed, mf } from './fmt.js';
import { view } from './view.js';

const $ = (id) => document.getElementById(id);
export const disp = newDisp();

const LEVEL_MARKS = [0, -3, -6, -9, -12, -18, -24, -30, -40, -50, -60];
const GR_MARKS = [0, -2, -4, -6, -8, -10, -15, -20];
const LEVEL_LABELS = LEVEL_MARKS.map(String);
const GR_LABELS = GR_MARKS.map(String);
const LABEL_GAP = 10; // px between scale labels of 9 px type
let els = null;
const last = { tpRed: false, dCls: '', corr: -9, comp: -1, lim: -1 };
const grad = { H: -1, TH: null, level: null, gr: null };

// Texts change only when their rounded value does: compare tenths first.
const tenths = (v) => (Number.isFinite(v) ? Math.floor(v * 10 + 0.5) : -1e9);
const shownT = { mI: NaN, mM: NaN, mS: NaN, mTP: NaN, mPLR: NaN, mDelta: NaN };

function setText(k, key, make) {
  if (shownT[k] === key) return;
  shownT[k] = key;
  els[k].textContent = make();
}

function texts(target) {
  const m = frame.meter;
  const I = m.I;
  const known = Number.isFinite(I) && I > -70;
  const tp = gToDb(Math.max(m.tp[0], m.tp[1]));
  setText('mI', Number.isFinite(I) && I > -70 ? tenths(I) : -1e9, () => fmtL(I));
  setText('mM', Number.isFinite(m.M) && m.M > -70 ? tenths(m.M) : -1e9, () => fmtL(m.M));
  setText('mS', Number.isFinite(m.S) && m.S > -70 ? tenths(m.S) : -1e9, () => fmtL(m.S));
  setText('mTP', tp > -100 ? tenths(tp) : -1e9, () => (tp > -100 ? fixed(tp, 1) + ' dB' : '—'));
  const red = tp > -1;
  if (red !== last.tpRed) els.mTP.classList.toggle('red', (last.tpRed = red));
  const plrOk = known && tp > -100;
  setText('mPLR', plrOk ? tenths(tp - I) : -1e9, () => (plrOk ? fixed(tp - I, 1) + ' LU' : '—'));
  const d = known ? I - target : NaN;
  setText('mDelta', known ? tenths(d) : -1e9, () => (known ? (d > 0 ? '+' : '') + fixed(d, 1) + ' LU' : ''));
  const cls = known ? deltaClass(d) : '';
  if (cls !== last.dCls) {
    els.mDelta.classList.remove('ok', 'lo', 'hi');
    if (cls) els.mDelta.classList.add(cls);
    last.dCls = cls;
  }
  const c = Math.round(corrPos(m.corr) * 10) / 10;
  if (c !== last.corr) {
    last.corr = c;
    els.corrI.style.transform = 'translateX(' + c + '%)';
  }
  const cf = Math.round(grFill(disp.comp) * 10) / 10;
  if (cf !== last.comp && els.compGR) els.compGR.style.transform = 'scaleY(' + (last.comp = cf) / 100 + ')';
  const lf = Math.round(grFill(disp.lim) * 10) / 10;
  if (lf !== last.lim && els.limGR) els.limGR.style.transform = 'scaleY(' + (last.lim = lf) / 100 + ')';
}

export function drawMeters(dt) {
  if (!els) {
    els = {};
    for (const id of ['mI', 'mM', 'mS', 'mTP', 'mPLR', 'mDelta', 'corrI', 'compGR', 'limGR', 'targetSel', 'meterCv']) els[id] = $(id);
  }
  const m = frame.meter;
  meterStep(disp, m.pk, m.rms, dt);
  grStep(disp, flag(FLAG.audioOk) ? frame.compReduction : 0, frame.limGR, dt);
  frame.limGR = 1;
  texts(Number(els.targetSel.value));

  const { ctx, W, H } = fit(els.meterCv);
  const top = 12;
  const h = H - 20 - top;
  const bottom = top + h;
  const TH = view.TH;
  const scaleNew = scale.W !== W || scale.H !== H || scale.TH !== TH;
  if (scaleNew) drawScale(W, H, top, h);
  // What the bars show, in device pixels and tenths: nothing is drawn when none of it moved.
  const ratio = window.devicePixelRatio || 1;
  const py = (y) => Math.round(y * ratio);
  const now = shownBars;
  now[0] = py(levelY(disp.pk[0], top, h));
  now[1] = py(levelY(disp.pk[1], top, h));
  now[2] = py(levelY(disp.rms[0], top, h));
  now[3] = py(levelY(disp.rms[1], top, h));
  now[4] = py(levelY(disp.hold[0], top, h)) * 2 + (disp.hold[0] > -0.1 ? 1 : 0);
  now[5] = py(levelY(disp.hold[1], top, h)) * 2 + (disp.hold[1] > -0.1 ? 1 : 0);
  now[6] = py(grY(disp.comp, top, h));
  now[7] = py(grY(disp.lim, top, h));
  now[8] = disp.comp < -0.05 ? Math.round(disp.comp * 10) : 0;
  now[9] = disp.lim < -0.05 ? Math.round(disp.lim * 10) : 0;
  // Each of the four bars (L, R, CMP, LIM) is drawn again only when what it shows moved: its
  // column of the scale picture is put back and the bar drawn over it.
  if (grad.H !== H || grad.TH !== TH) {
    grad.H = H;
    grad.TH = TH;
    grad.level = ctx.createLinearGradient(0, bottom, 0, top);
    grad.level.addColorStop(0, TH.levelLo);
    grad.level.addColorStop(0.62, TH.level);
    grad.level.addColorStop(0.85, TH.accDeep);
    grad.level.addColorStop(0.95, '#ff5d5d');
    grad.gr = ctx.createLinearGradient(0, top, 0, bottom);
    grad.gr.addColorStop(0, TH.meterGr[0]);
    grad.gr.addColorStop(1, TH.meterGr[1]);
  }
  if (scaleNew) {
    ctx.clearRect(0, 0, W, H);
    ctx.drawImage(scale.cv, 0, 0, W, H);
  }
  const restore = (x0, x1) => {
    const a = Math.floor(x0);
    const w = Math.ceil(x1) - a;
    const hh = Math.ceil(bottom) + 1;
    ctx.clearRect(a, 0, w, hh);
    ctx.drawImage(scale.cv, a * ratio, 0, w * ratio, hh * ratio, a, 0, w, hh);
  };
  for (let c = 0; c < 2; c++) {
    if (!scaleNew && now[c] === drawnBars[c] && now[c + 2] === drawnBars[c + 2] && now[c + 4] === drawnBars[c + 4]) continue;
    const x = c === 0 ? 44 : 72;
    if (!scaleNew) restore(x, x + 22);
    ctx.fillStyle = grad.level;
    ctx.globalAlpha = 0.35;
    const yp = levelY(disp.pk[c], top, h);
    ctx.fillRect(x, yp, 22, bottom - yp);
    ctx.globalAlpha = 1;
    const yr = levelY(disp.rms[c], top, h);
    ctx.fillRect(x + 3, yr, 16, bottom - yr);
    ctx.fillStyle = disp.hold[c] > -0.1 ? '#ff5d5d' : '#fff';
    ctx.fillRect(x, levelY(disp.hold[c], top, h) - 1, 22, 2);
  }
  ctx.font = mf(9);
  ctx.textAlign = 'center';
  for (let i = 0; i < 2; i++) {
    if (!scaleNew && now[6 + i] === drawnBars[6 + i] && now[8 + i] === drawnBars[8 + i]) continue;
    const x = i === 0 ? W - 78 : W - 42;
    if (!scaleNew) restore(x - 5, x + 27); // the value above the bar is wider than the bar
    const v = i === 0 ? disp.comp : disp.lim;
    ctx.fillStyle = grad.gr;
    ctx.fillRect(x + 3, top, 16, grY(v, top, h) - top);
    ctx.fillStyle = '#e8eaef';
    ctx.fillText(v < -0.05 ? fixed(v, 1) : '0.0', x + 11, 10);
  }
  drawnBars.set(now);
}

// The meter's scales, wells and names, drawn once per size and theme.
const scale = { W: -1, H: -1, TH: null, cv: null };
const shownBars = new Int32Array(10);
const drawnBars = new Int32Array(10);

function drawScale(W, H, top, h) {
  const ratio = window.devicePixelRatio || 1;
  scale.W = W;
  scale.H = H;
  scale.TH = view.TH;
  if (!scale.cv) scale.cv = document.createElement('canvas');
  scale.cv.width = Math.max(1, Math.round(W * ratio));
  scale.cv.height = Math.max(1, Math.round(H * ratio));
  const ctx = scale.cv.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, W, H);
  ctx.font = mf(9);
  ctx.textAlign = 'right';
  // A label is skipped where it would touch the one above it (short meters); its tick stays.
  let lastY = -Infinity;
  for (let i = 0; i < LEVEL_MARKS.length; i++) {
    const y = levelY(LEVEL_MARKS[i], top, h);
    ctx.fillStyle = '#7a818d';
    if (y - lastY >= LABEL_GAP) {
      ctx.fillText(LEVEL_LABELS[i], 36, y + 3);
      lastY = y;
    }
    ctx.fillStyle = '#1d2027';
    ctx.fillRect(44, Math.round(y), 50, 1);
  }
  ctx.textAlign = 'center';
  for (let c = 0; c < 2; c++) {
    const x = c === 0 ? 44 : 72;
    ctx.fillStyle = '#0b0c0f';
    ctx.fillRect(x, top, 22, h);
    ctx.fillStyle = '#8b929f';
    ctx.fillText(c === 0 ? 'L' : 'R', x + 11, H - 6);
  }
  ctx.textAlign = 'right';
  lastY = -Infinity;
  for (let i = 0; i < GR_MARKS.length; i++) {
    const y = grY(GR_MARKS[i], top, h);
    ctx.fillStyle = '#7a818d';
    if (y - lastY >= LABEL_GAP) {
      ctx.fillText(GR_LABELS[i], W - 84, y + 3);
      lastY = y;
    }
    ctx.fillStyle = '#1d2027';
    ctx.fillRect(W - 78, Math.round(y), 58, 1);
  }
  ctx.textAlign = 'center';
  for (let i = 0; i < 2; i++) {
    const x = i === 0 ? W - 78 : W - 42;
    ctx.fillStyle = '#0b0c0f';
    ctx.fillRect(x, top, 22, h);
    ctx.fillStyle = '#8b929f';
    ctx.fillText(i === 0 ? 'CMP' : 'LIM', x + 11, H - 6);
  }
}

let scopeCv = null;
const scopeGrid = { W: -1, H: -1, cv: null };
let scopeSum = NaN;
let scopeFillShown = '';

// A cheap fingerprint of the scope's points: unchanged points (paused, silence) draw nothing.
function pointsSum(L, R) {
  let s = 0;
  for (let i = 0; i < 1024; i += 2) s += L[i] * (i + 1) + R[i] * (i + 7);
  return s;
}

function drawScopeGrid(W, H) {
  const ratio = window.devicePixelRatio || 1;
  scopeGrid.W = W;
  scopeGrid.H = H;
  if (!scopeGrid.cv) scopeGrid.cv = document.createElement('canvas');
  scopeGrid.cv.width = Math.max(1, Math.round(W * ratio));
  scopeGrid.cv.height = Math.max(1, Math.round(H * ratio));
  const ctx = scopeGrid.cv.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = '#1d2027';
  ctx.fillRect(Math.floor(W / 2), 4, 1, H - 8);
  ctx.fillRect(4, Math.floor(H / 2), W - 8, 1);
  ctx.strokeStyle = '#1d2027';
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(10, 10);
  ctx.lineTo(W - 10, H - 10);
  ctx.moveTo(W - 10, 10);
  ctx.lineTo(10, H - 10);
  ctx.stroke();
  ctx.font = mf(8);
  ctx.textAlign = 'left';
  ctx.fillStyle = '#7a818d';
  ctx.fillText('M', W / 2 + 3, 10);
  ctx.fillText('L', 8, 18);
  ctx.fillText('R', W - 14, 18);
}

export function drawScope() {
  if (!scopeCv) scopeCv = $('scope');
  if (!scopeCv || !frame.ok) return;
  const { ctx, W, H } = fit(scopeCv);
  const L = frame.scopeL;
  const R = frame.scopeR;
  const sum = pointsSum(L, R);
  const gridNew = scopeGrid.W !== W || scopeGrid.H !== H;
  if (gridNew) drawScopeGrid(W, H);
  if (!gridNew && sum === scopeSum && scopeFillShown === view.scopeFill) return;
  scopeSum = sum;
  scopeFillShown = view.scopeFill;
  ctx.clearRect(0, 0, W, H);
  ctx.drawImage(scopeGrid.cv, 0, 0, W, H);
  const s = 0.36 * W;
  ctx.fillStyle = view.scopeFill;
  for (let i = 0; i < 1024; i += 2) {
    const l = L[i];
    const r = R[i];
    ctx.fillRect(W / 2 + (r - l) * 0.7071 * s, H / 2 - (l + r) * 0.7071 * s, 1.2, 1.2);
  }
}

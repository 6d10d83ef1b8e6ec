// The assistant: the style chip, the "Mastering auto" dialog (ranking, confidence, analysis,
// the three choices, the proposed plan) and "Appliquer et régler le niveau". The engine analyses
// the track, builds the plan and applies it; this module shows and asks.
import * as engine from './engine.js';
import { status } from './screen.js';
import { runJob, levelJob } from './jobs.js';
import { TEXTS, rankRows, targetChoice, jobFailStatus } from './jobtexts.js';
import { view } from './view.js';

const $ = (id) => document.getElementById(id);
let state = null;

// analysis: the last /api/analyze reply for the loaded track (null until one ran).
// The three options keep their values between openings for the rest of the run.
const asst = { analysis: null, trackRev: -1, genre: null, amount: 0.65, src: 'studio', dest: 'genre', plan: null, seq: 0 };

export const assistantState = asst;

function showChip() {
  const a = asst.analysis;
  if (!a || !a.chip) return;
  const chip = $('genreChip');
  chip.textContent = a.chip;
  chip.classList.add('show');
}

const hideChip = () => $('genreChip').classList.remove('show');

function haveAnalysis() {
  return asst.analysis && asst.trackRev === view.trackRev;
}

// Runs the analysis of the loaded track under the busy overlay. True when one is at hand after.
async function analyzeNow() {
  if (haveAnalysis()) return true;
  const rev = view.trackRev;
  const j = await runJob(TEXTS.analyse.title, TEXTS.analyse.detail, () => engine.analyze());
  if (!j || !j.ok) {
    status(jobFailStatus(j, 'Analyse'));
    return false;
  }
  // A track loaded meanwhile makes this analysis another track's.
  if (rev !== view.trackRev) return false;
  asst.analysis = j;
  asst.trackRev = typeof j.trackRev === 'number' ? j.trackRev : rev;
  showChip();
  return true;
}

// After every load: the previous analysis is gone; with autoAnalyze the new one runs at once.
export async function trackLoaded(autoAnalyze) {
  asst.analysis = null;
  if (autoAnalyze) await analyzeNow();
  else hideChip();
}

// The page was (re)opened on a track the engine already holds: take its analysis if cached.
export async function trackFound() {
  if (haveAnalysis()) return;
  try {
    const j = await engine.cachedAnalysis();
    if (j && j.chip) {
      asst.analysis = j;
      asst.trackRev = typeof j.trackRev === 'number' ? j.trackRev : view.trackRev;
      showChip();
    }
  } catch (e) {
    engine.logLink('analyse', e);
  }
}

// The settings dialog switched autoAnalyze on.
export function autoAnalyzeOn() {
  if (view.track && !haveAnalysis()) analyzeNow();
}

const choices = () => ({ style: asst.genre, intensity: asst.amount, source: asst.src, dest: asst.dest });

function row(r) {
  const el = document.createElement('div');
  el.className = 'grow' + (r.current ? ' on' : '');
  el.dataset.key = r.key;
  const name = document.createElement('span');
  name.className = 'gname';
  name.textContent = r.name;
  const bar = document.createElement('div');
  bar.className = 'gbar';
  const fill = document.createElement('i');
  fill.style.width = r.bar + '%';
  bar.appendChild(fill);
  const pct = document.createElement('span');
  pct.className = 'gpct';
  pct.textContent = r.pct;
  el.append(name, bar, pct);
  return el;
}

function renderFeatures(features) {
  const grid = $('gFeat');
  grid.replaceChildren();
  for (const f of features || []) {
    const l = document.createElement('span');
    l.textContent = f.label;
    const v = document.createElement('b');
    v.textContent = f.value;
    grid.append(l, v);
  }
}

function renderPlan(notes) {
  const list = $('gPlan');
  list.replaceChildren();
  for (const n of notes || []) {
    const item = document.createElement('div');
    item.className = 'pitem';
    const t = document.createElement('b');
    t.textContent = n.title;
    const body = document.createElement('div');
    body.append(n.text);
    if (n.detail) {
      const d = document.createElement('span');
      d.textContent = n.detail;
      body.append(d);
    }
    item.append(t, body);
    list.appendChild(item);
  }
}

function markSeg(id, value) {
  document.querySelectorAll('#' + id + ' button').forEach((b) => b.classList.toggle('on', b.dataset.v === String(value)));
}

// Fills the dialog from the analysis and the options, then asks the engine for the plan.
export async function renderAssistant() {
  const a = asst.analysis;
  if (!a) return;
  const rows = rankRows(a.ranking, asst.genre);
  const chosen = rows.find((r) => r.current);
  $('gBig').textContent = chosen ? chosen.name : '—';
  $('gList').replaceChildren(...rows.map(row));
  renderFeatures(a.features);
  markSeg('segInt', asst.amount);
  markSeg('segSrc', asst.src);
  markSeg('segDest', asst.dest);
  const seq = ++asst.seq;
  // The plan on show is the previous choice's until the engine answers: not to be applied.
  $('asstApply').disabled = true;
  let p = null;
  try {
    p = await engine.plan(choices());
  } catch (e) {
    engine.logFail('plan', e);
  }
  if (seq !== asst.seq) return; // a later change asked again
  if (!p || !p.ok) {
    asst.plan = null;
    $('gConf').textContent = '';
    renderPlan([]);
    $('asstApply').disabled = true;
    if (p && p.error) status(p.error);
    return;
  }
  asst.plan = p;
  $('gConf').textContent = p.confidence;
  renderPlan(p.notes);
  $('asstApply').disabled = false;
}

export async function openAssistant() {
  if (!view.track) return;
  if (!(await analyzeNow())) return;
  const first = asst.analysis.ranking && asst.analysis.ranking[0];
  asst.genre = first ? first.key : null;
  asst.plan = null;
  $('asstApply').disabled = true;
  const done = renderAssistant();
  $('asst').classList.add('show');
  await done;
}

const closeAssistant = () => $('asst').classList.remove('show');

// Selects the plan's target in the loudness target selector, appending it when missing. The
// stored target preference is left alone: only the user's own choice is kept.
function selectTarget(target) {
  const sel = $('targetSel');
  const c = targetChoice(Array.from(sel.options, (o) => o.value), target);
  if (c.append) sel.add(new Option(c.append.text, c.append.value));
  sel.selectedIndex = c.index;
}

export async function applyAssistant() {
  const plan = asst.plan;
  if (!plan || !asst.genre) return;
  closeAssistant();
  selectTarget(plan.target);
  // The level is set for the master as it will be delivered: the format chosen for export.
  await levelJob(plan.target, 'Assistant', 'assistant', (format) =>
    engine.applyAssistant({ ...choices(), format }, state)
  );
}

export function wireAssistant(st) {
  state = st;
  $('asstBtn').addEventListener('click', openAssistant);
  $('genreChip').addEventListener('click', openAssistant);
  for (const id of ['asstClose', 'asstCancel']) $(id).addEventListener('click', closeAssistant);
  $('asstApply').addEventListener('click', applyAssistant);
  $('gList').addEventListener('click', (e) => {
    const r = e.target.closest('.grow');
    if (!r) return;
    asst.genre = r.dataset.key;
    renderAssistant();
  });
  const seg = (id, set) =>
    $(id).addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      set(b.dataset.v);
      renderAssistant();
    });
  seg('segInt', (v) => (asst.amount = Number(v)));
  seg('segSrc', (v) => (asst.src = v));
  seg('segDest', (v) => (asst.dest = v));
}

// Long jobs on screen: the busy overlay while the engine works (its label from /api/texts, its
// progress from the frame), auto-level from its button, and the export with its format memory,
// its save (desktop) or download (browser), its outcome and its failure box.
import * as engine from './engine.js';
import { status, showOv, hideOv } from './screen.js';
import { refreshUI } from './build.js';
import { ownOverlay as trackOverlay } from './track.js';
import { TEXTS, exportStatus, jobFailStatus, jobOverlay } from './jobtexts.js';
import { fixed } from './fmt.js';
import { view } from './view.js';

const $ = (id) => document.getElementById(id);
let state = null;

// Jobs the page started and waits for; `sub` is the overlay detail it knows itself.
const own = { n: 0, sub: '' };
// What the overlay shows of the engine's job: whether it is up for one, its title, and whether its
// detail line is the progress percentage (then the frame's progress rewrites it; else a job whose
// title ends in "…" shows it after the title: "Rendu du master… 45 %").
const shown = { job: false, title: '', pctSub: false, pct: -1 };

const busy = () => own.n > 0 || trackOverlay();

// Runs `call` (a job route) under the busy overlay; resolves to its reply, null when the engine
// could not be reached. The overlay goes away when the reply is in, whatever it says.
export async function runJob(title, sub, call) {
  own.n++;
  own.sub = sub || '';
  showOv(title, own.sub);
  let reply = null;
  try {
    reply = await call();
    return reply;
  } catch (e) {
    engine.logFail(title, e);
    return null;
  } finally {
    own.n--;
    // The engine answers once its job has ended; a refusal means another job still runs, and
    // its overlay stays.
    if (reply && !reply.refused) shown.job = false;
    if (!busy() && !shown.job) hideOv();
  }
}

// /api/texts' job, read again whenever the frame's texts revision or job flag moves.
export function followJob(job) {
  if (job) {
    if (trackOverlay()) return; // decoding shows the file's name
    const o = jobOverlay(job, own.n > 0 ? own.sub : '');
    shown.job = true;
    shown.title = o.title;
    shown.pctSub = !(job.detail || (own.n > 0 && own.sub));
    shown.pct = -1;
    showOv(o.title, o.sub);
  } else if (shown.job) {
    shown.job = false;
    if (!busy()) hideOv();
  }
}

// The frame's job progress (0…1, −1 when none), once per new frame.
export function followProgress(p) {
  if (!shown.job || p < 0) return;
  const pct = Number(fixed(p * 100, 0));
  if (pct === shown.pct) return;
  shown.pct = pct;
  if (shown.pctSub) $('ovSub').textContent = pct + ' %';
  else if (pct > 0 && pct < 100 && shown.title.endsWith('…')) $('ovText').textContent = shown.title + ' ' + pct + ' %';
}

// A job that levels the master towards `target` at the rate of the export format chosen (auto-level
// from its button, or the assistant's plan): the engine's status when it is done, else what failed
// under `what` (and the console's log under `logAs`).
export async function levelJob(target, what, logAs, call) {
  const j = await runJob(TEXTS.autoLevel.title, TEXTS.autoLevel.detail.replace('{}', target), () =>
    call($('bitSel').value)
  );
  if (j && j.ok) {
    refreshUI();
    status(j.status);
  } else {
    if (j && !j.cancelled && !j.refused) engine.logFail(logAs, j.error);
    status(jobFailStatus(j, what));
  }
}

export async function autoLevelNow() {
  if (!view.track || busy()) return;
  const target = Number($('targetSel').value);
  await levelJob(target, 'Auto-niveau', 'auto-niveau', (format) => engine.autoLevel(target, format, state));
}

// The browser's download of the master the engine keeps for us, under the export name.
function download(url, name) {
  const a = document.createElement('a');
  a.href = url;
  a.download = name || '';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function failBox(text) {
  $('failText').textContent = text;
  $('failBox').classList.add('show');
}

export async function exportNow() {
  if (!view.track || busy()) return;
  const format = $('bitSel').value;
  // The overlay detail names the format until the engine adds the output rate.
  const j = await runJob(TEXTS.export.title, TEXTS.export.kinds[format] || '', () => engine.exportMaster(format));
  if (j && j.ok && j.download) download(j.download, j.name);
  status(exportStatus(j));
  if (!j || (!j.ok && !j.cancelled && !j.refused)) {
    const why = (j && j.error) || 'moteur injoignable';
    console.error('export', why);
    // The desktop program shows its own message box; a browser has only the page.
    if (!engine.IN_APP) failBox(why);
  }
}

export function wireJobs(st) {
  state = st;
  $('autoBtn').addEventListener('click', autoLevelNow);
  $('exportBtn').addEventListener('click', exportNow);
  $('failOk').addEventListener('click', () => $('failBox').classList.remove('show'));
}

// Start-up and the frame loop.
import * as engine from './engine.js';
import { frame, flag, FLAG, F } from './engine.js';
import { DEFAULT } from './model.js';
import { ui, applyUi, wireSettings } from './prefs.js';
import { buildUI, refreshUI } from './build.js';
import { initEqView, drawEq, eqPointer } from './eqview.js';
import { drawWave } from './wave.js';
import { drawMeters, drawScope } from './meters.js';
import { wireTrack, syncTrack, loading, onTrack } from './track.js';
import { wireAssistant, trackLoaded, trackFound, autoAnalyzeOn } from './assistant.js';
import { wireJobs, followJob, followProgress } from './jobs.js';
import { wireTransport, updateButtons, showTexts } from './transport.js';
import { status } from './screen.js';
import { fmtTime } from './fmt.js';
import { view } from './view.js';

const $ = (id) => document.getElementById(id);
const state = DEFAULT();

engine.onSettings(() => refreshUI());

wireTrack();
onTrack(
  () => trackLoaded(ui.autoAnalyze),
  () => trackFound()
);
wireTransport();
wireAssistant(state);
wireJobs(state);
wireSettings({
  async resetAudio() {
    try {
      await engine.resetSettings(state);
      refreshUI();
      status('Réglages audio réinitialisés');
    } catch (e) {
      engine.logFail('réinitialisation', e);
      status('Réinitialisation impossible');
    }
  },
  analyzeNow: autoAnalyzeOn,
});

applyUi();
buildUI(state);
initEqView(state);
eqPointer();

// ---- engine link -----------------------------------------------------------

const link = {
  job: false, started: false, textsRev: -1, trackRev: -1, settingsBusy: false, textsBusy: false, stateShown: '',
  storeShown: '',
};

// Until the engine is ready, its state is the status line. "Prêt" then replaces only the state it
// showed: a track dropped on the window at start may already have put its own line there.
function engineState(text) {
  if (typeof text !== 'string' || link.started) return;
  const shown = $('status').textContent;
  const ours = shown === '' || shown === link.stateShown;
  if (text === 'Prêt') {
    link.started = true;
    refreshUI();
    engine.transport('match', { on: !!ui.matchStart });
    if (ours) status('Prêt');
  } else if (text !== shown) {
    status(text);
    link.stateShown = text;
  }
}

// What the settings store has to say (stored settings not read, a write that failed) goes to the
// status line each time it changes.
function storeNotice(text) {
  if (typeof text !== 'string' || text === link.storeShown) return;
  link.storeShown = text;
  if (text) status(text);
}

async function readTexts() {
  link.textsBusy = true;
  try {
    const t = await engine.fetchTexts();
    showTexts(t);
    engineState(t.engine);
    storeNotice(t.store);
    followJob(t.job || null);
  } catch (e) {
    engine.logLink('textes', e);
  } finally {
    link.textsBusy = false;
  }
}

async function readSettings() {
  link.settingsBusy = true;
  try {
    await engine.fetchSettings(state);
  } catch (e) {
    engine.logLink('réglages', e);
  } finally {
    link.settingsBusy = false;
  }
}

// First contact: the whole record, the texts and the current track.
(async () => {
  try {
    await engine.fetchSettings(state);
    refreshUI();
    await readTexts();
    await syncTrack();
  } catch (e) {
    engine.logLink('moteur', e);
    status('Audio indisponible : moteur injoignable');
  }
})();

// Revisions in the frame tell what to re-read.
function follow() {
  const h = frame.hdr;
  followProgress(h[F.JOB]);
  const job = flag(FLAG.job);
  if ((h[F.TEXTS_REV] !== link.textsRev || job !== link.job) && !link.textsBusy) {
    link.textsRev = h[F.TEXTS_REV];
    link.job = job;
    readTexts();
  }
  if (h[F.SETTINGS_REV] > engine.settings.rev && engine.editsIdle() && !link.settingsBusy) readSettings();
  if (h[F.TRACK_REV] !== link.trackRev) {
    const first = link.trackRev === -1;
    link.trackRev = h[F.TRACK_REV];
    if (!first && !loading() && flag(FLAG.hasTrack)) syncTrack();
  }
}

// ---- frame loop --------------------------------------------------------------

const timeEl = $('time');
const timeNow = timeEl.firstChild; // the position text
const timeTotal = timeEl.querySelector('span');
const shownTime = { pos: -1, dur: -1 };
let lastT = -1;
let lastSlow = -1e9;
let seen = 0;

// While a track plays, a job runs or the user acts (and for a few seconds after), the loop runs
// at every display frame. Otherwise it polls the engine five times a second: each drawing draws
// only what moved, so a paused desk with nothing changing draws nothing at all.
const ACTIVE_MS = 3000;
const IDLE_POLL_MS = 200;
let activeUntil = 0;
let scheduled = false;
const busy = () => frame.ok && (flag(FLAG.playing) || flag(FLAG.job));

function schedule(now) {
  if (scheduled) return;
  scheduled = true;
  if (busy() || now < activeUntil) requestAnimationFrame(loop_);
  else setTimeout(() => requestAnimationFrame(loop_), IDLE_POLL_MS);
}

export function wake() {
  activeUntil = performance.now() + ACTIVE_MS;
  if (!scheduled) {
    scheduled = true;
    requestAnimationFrame(loop_);
  }
}
for (const type of ['pointerdown', 'pointermove', 'wheel', 'keydown', 'dragover', 'drop'])
  window.addEventListener(type, wake, { capture: true, passive: true });

function loop_(t) {
  scheduled = false;
  // a pause after idle polling: the meters fall as if no time passed
  const dt = lastT < 0 ? 0 : Math.min(0.1, (t - lastT) / 1000);
  lastT = t;
  try {
    engine.pollFrame();
    if (frame.fresh !== seen) {
      seen = frame.fresh;
      follow();
      updateButtons();
    }
    if (busy()) activeUntil = t + ACTIVE_MS;
    // the analysers (spectrum, scope) move at most every 30 ms
    const slow = t - lastSlow >= 30;
    if (slow) lastSlow = t;
    drawWave();
    drawEq(slow);
    drawMeters(dt);
    if (slow) drawScope();
    if (view.track && frame.ok && flag(FLAG.hasTrack)) {
      const p = Math.floor(frame.hdr[F.POS] * 10 + 0.5);
      const d = Math.floor(frame.hdr[F.DURATION] * 10 + 0.5);
      if (p !== shownTime.pos) {
        shownTime.pos = p;
        timeNow.textContent = fmtTime(frame.hdr[F.POS]) + ' ';
      }
      if (d !== shownTime.dur) {
        shownTime.dur = d;
        timeTotal.textContent = '/ ' + fmtTime(frame.hdr[F.DURATION]);
      }
    }
  } catch (e) {
    console.error('image', e);
  }
  schedule(t);
}
wake();

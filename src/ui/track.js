// Opening a track: the desktop's dialog and drop routes, or, in a plain
// browser, the page's own file input and drop, uploaded to the engine.
import * as engine from './engine.js';
import { status, showOv, hideOv } from './screen.js';
import { renderSrcInfo } from './build.js';
import { setWavePeaks } from './wave.js';
import { view } from './view.js';
import { fixed, fmtTime } from './fmt.js';
import { TEXTS } from './jobtexts.js';

const $ = (id) => document.getElementById(id);
let busy = 0; // loads under way
let ownOv = 0; // of which show the busy overlay themselves
const hooks = { loaded: null, found: null };

// loaded(t): a load of this page succeeded; found(t): the engine already held a track.
export function onTrack(loaded, found) {
  hooks.loaded = loaded;
  hooks.found = found;
}

// Puts a track description from the engine on screen.
export function showTrack(t) {
  if (!t) return;
  // another track: the previous one's style chip goes at once (its own analysis brings one back)
  if (!view.track || t.trackRev !== view.trackRev) $('genreChip').classList.remove('show');
  view.track = t;
  view.trackRev = typeof t.trackRev === 'number' ? t.trackRev : view.trackRev;
  const name = t.name || t.fileName || '';
  const fn = $('fileName');
  fn.textContent = name;
  fn.title = name;
  $('dropHint').classList.add('gone');
  for (const id of ['exportBtn', 'autoBtn', 'asstBtn']) $(id).disabled = false;
  renderSrcInfo(t.srcInfo || null);
  setWavePeaks(t.wavePeaks);
  // The new track starts at its beginning; the frame loop takes over from here.
  const time = $('time');
  time.firstChild.textContent = fmtTime(0) + ' ';
  time.querySelector('span').textContent = '/ ' + fmtTime(t.duration);
}

export const trackStatus = (t) =>
  fixed(t.sampleRate / 1000, 1) + ' kHz · ' + (t.channels === 1 ? 'mono' : 'stéréo') + ' · ' + fmtTime(t.duration);

async function load(p, label) {
  busy++;
  let loaded = null;
  const own = label !== undefined;
  if (own) {
    ownOv++;
    showOv(TEXTS.decode.title, label);
  }
  try {
    const t = await p;
    if (!t) return; // cancelled, nothing dropped
    showTrack(t);
    status(trackStatus(t));
    loaded = t;
  } catch (e) {
    engine.logFail('chargement', e);
    status(e && e.message === TEXTS.busy ? e.message : 'Format non pris en charge');
  } finally {
    busy--;
    if (own) ownOv--;
    hideOv();
  }
  if (loaded && hooks.loaded) hooks.loaded(loaded);
}

export const loading = () => busy > 0;
export const ownOverlay = () => ownOv > 0;

export function loadFile(file) {
  if (!file) return;
  load(engine.uploadFile(file), file.name);
}

export function openTrack() {
  if (engine.IN_APP) load(engine.openDialog());
  else $('fileIn').click();
}

export function wireTrack() {
  $('openBtn').addEventListener('click', openTrack);
  const input = $('fileIn');
  input.addEventListener('change', () => {
    const f = input.files && input.files[0];
    input.value = '';
    loadFile(f);
  });
  window.selvoLoadDropped = () => {
    document.body.classList.remove('dragging');
    load(engine.takeDropped());
  };
  // A file dropped on the window before this module ran is still waiting in the shell: take it.
  if (engine.IN_APP) window.selvoLoadDropped();
  window.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.classList.add('dragging');
  });
  window.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) document.body.classList.remove('dragging');
  });
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    const f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    loadFile(f);
  });
}

// The engine's track changed by another path (a reload, the desktop's drop).
export async function syncTrack() {
  try {
    const t = await engine.currentTrack();
    if (t) {
      showTrack(t);
      if (hooks.found) hooks.found(t);
    }
  } catch (e) {
    engine.logLink('morceau', e);
  }
}

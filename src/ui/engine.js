// The one module that talks to the engine, through its routes.
import { assign } from './model.js';
import shared from './schema.js';

export const IN_APP = typeof location !== 'undefined' && location.hostname === 'selvo.localhost';

// The frame's layout, from the engine's own table.
const layout = shared.frame;
export const H = layout.header; // float64 header values of the frame route
export const SPEC_N = layout.bins;
export const SCOPE_N = layout.scope;

// The latest frame, in arrays allocated once; `fresh` counts frames received.
export const frame = {
  ok: false,
  fresh: 0,
  hdr: new Float64Array(H),
  spectrum: new Float32Array(SPEC_N),
  scopeL: new Float32Array(SCOPE_N),
  scopeR: new Float32Array(SCOPE_N),
  meter: { M: -Infinity, S: -Infinity, I: -Infinity, tp: [0, 0], pk: [0, 0], rms: [0, 0], corr: 0 },
  limGR: 1, // lowest linear limiter gain not yet drawn
  compReduction: 0,
};

// Header slots ({VERSION: 0, FLAGS: 1, POS: 2, …}) and the bits of FLAGS ({hasTrack: 1, …}).
export const F = layout.slots;
export const FLAG = layout.flags;
export const flag = (bit) => (frame.hdr[F.FLAGS] & bit) !== 0;

let frameBusy = false;
let frameFails = 0;

function readFrame(buf) {
  if (buf.byteLength < H * 8) throw new Error('trame trop courte');
  frame.hdr.set(new Float64Array(buf, 0, H));
  const h = frame.hdr;
  const bins = Math.min(h[F.SPEC_BINS] | 0, SPEC_N);
  const sl = Math.min(h[F.SCOPE_LEN] | 0, SCOPE_N);
  let off = H * 8;
  if (buf.byteLength >= off + (bins + 2 * sl) * 4) {
    frame.spectrum.set(new Float32Array(buf, off, bins));
    off += (h[F.SPEC_BINS] | 0) * 4;
    frame.scopeL.set(new Float32Array(buf, off, sl));
    off += (h[F.SCOPE_LEN] | 0) * 4;
    frame.scopeR.set(new Float32Array(buf, off, sl));
  }
  const m = frame.meter;
  m.M = h[F.M];
  m.S = h[F.S];
  m.I = h[F.I];
  m.tp[0] = h[F.TPL];
  m.tp[1] = h[F.TPR];
  m.pk[0] = h[F.PKL];
  m.pk[1] = h[F.PKR];
  m.rms[0] = h[F.RMSL];
  m.rms[1] = h[F.RMSR];
  m.corr = h[F.CORR];
  frame.limGR = Math.min(frame.limGR, h[F.LIMGR]);
  frame.compReduction = h[F.COMP];
  frame.ok = true;
  frame.fresh++;
}

// Asks for one frame unless one is already on its way; failures back off.
export function pollFrame() {
  if (frameBusy) return;
  if (frameFails > 0) {
    frameFails--;
    return;
  }
  frameBusy = true;
  fetch('/api/frame', { cache: 'no-store' })
    .then((r) => {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.arrayBuffer();
    })
    .then(readFrame)
    .catch(() => {
      frame.ok = false;
      frameFails = 60;
    })
    .finally(() => {
      frameBusy = false;
    });
}

// A page being left aborts its requests: those failures are not worth a word.
let leaving = false;
if (typeof window !== 'undefined') window.addEventListener('pagehide', () => (leaving = true));
export function logFail(what, e) {
  if (!leaving) console.error(what, e);
}
// Failures of the polling link are expected while the engine restarts.
export function logLink(what, e) {
  if (!leaving) console.warn(what, e);
}

// A POST with an optional JSON body.
function post(path, body) {
  const opt = { method: 'POST' };
  if (body !== undefined) {
    opt.headers = { 'Content-Type': 'application/json' };
    opt.body = JSON.stringify(body);
  }
  return fetch(path, opt);
}

async function call(path, body) {
  const r = await post(path, body);
  if (!r.ok) {
    let msg = 'HTTP ' + r.status;
    try {
      const j = await r.json();
      if (j && j.error) msg = j.error;
    } catch (e) {
      /* no JSON error */
    }
    throw new Error(msg);
  }
  return r.status === 204 ? null : r.json();
}

// ---- settings -------------------------------------------------------------

export const settings = { rev: -1 };
let inFlight = false;
let pending = null;
let listener = null;

// Called with the record whenever the engine's copy replaces the mirror.
export function onSettings(fn) {
  listener = fn;
}

function adopt(reply, state) {
  if (!reply || typeof reply.rev !== 'number') return;
  settings.rev = reply.rev;
  if (reply.settings && !inFlight && pending === null) {
    assign(state, reply.settings);
    if (listener) listener();
  }
}

// Sends an edit (a partial record). At most one edit is on its way; edits made
// meanwhile are merged into one (latest wins) and sent when it returns.
export function sendEdit(patch, state) {
  if (pending === null) pending = {};
  Object.assign(pending, patch);
  if (!inFlight) flushEdits(state);
}

function flushEdits(state) {
  const body = pending;
  pending = null;
  inFlight = true;
  call('/api/settings', body)
    .then((r) => {
      if (r && typeof r.rev === 'number') settings.rev = r.rev;
    })
    .catch((e) => logFail('réglages', e))
    .finally(() => {
      inFlight = false;
      if (pending !== null) flushEdits(state);
    });
}

export const editsIdle = () => !inFlight && pending === null;

export async function fetchSettings(state) {
  const r = await fetch('/api/settings', { cache: 'no-store' });
  if (!r.ok) throw new Error('HTTP ' + r.status);
  adopt(await r.json(), state);
}

export async function choosePreset(name, state) {
  adopt(await call('/api/preset', { name }), state);
}

export async function resetSettings(state) {
  adopt(await call('/api/reset'), state);
}

// ---- transport and texts --------------------------------------------------

export function transport(op, extra) {
  const body = { op };
  if (extra) Object.assign(body, extra);
  return call('/api/transport', body).catch((e) => logFail('transport', e));
}

export async function fetchTexts() {
  const r = await fetch('/api/texts', { cache: 'no-store' });
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}

// ---- tracks ---------------------------------------------------------------

// Track routes: resolves to the track object, null when nothing was loaded
// (cancelled dialog, nothing dropped), or throws with the engine's message.
async function trackReply(r) {
  if (r.status === 204 || r.status === 404) return null;
  let j = null;
  try {
    j = await r.json();
  } catch (e) {
    /* handled below */
  }
  if (!r.ok || !j || j.ok === false) throw new Error((j && j.error) || 'HTTP ' + r.status);
  return j;
}

export const openDialog = () => fetch('/open', { method: 'POST' }).then(trackReply);
export const takeDropped = () => fetch('/dropped').then(trackReply);
export const uploadFile = (file) =>
  fetch('/api/upload?name=' + encodeURIComponent(file.name), {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file,
  }).then(trackReply);
export async function currentTrack() {
  const r = await fetch('/api/track', { cache: 'no-store' });
  if (!r.ok) return null;
  const j = await r.json();
  return j && j.ok !== false ? j : null;
}

// ---- EQ curve -------------------------------------------------------------

// The engine's EQ curve for its settings at the live rate: {rev, sampleRate, total, bands}.
export async function fetchEq() {
  const r = await fetch('/api/eq', { cache: 'no-store' });
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}

// ---- long jobs: analysis, assistant, auto-level, export ----------------------

// Job routes reply when the job ends. Resolves to the reply object for every
// JSON answer (`ok` false included: refused, cancelled, failed); throws only
// when no JSON came back.
async function jobCall(path, body) {
  const r = await post(path, body);
  let j = null;
  try {
    j = await r.json();
  } catch (e) {
    /* handled below */
  }
  if (!j || typeof j !== 'object') throw new Error('HTTP ' + r.status);
  if (!r.ok && j.ok !== false) j = { ok: false, error: 'HTTP ' + r.status };
  if (r.status === 409) j.refused = true; // another job runs, or no track: the status says it
  return j;
}

export const analyze = () => jobCall('/api/analyze');
export async function cachedAnalysis() {
  const r = await fetch('/api/analysis', { cache: 'no-store' });
  if (!r.ok) return null;
  const j = await r.json();
  return j && j.ok !== false ? j : null;
}
// Plan choices: { style, intensity, source, dest }; apply takes the export format too.
export const plan = (choices) => jobCall('/api/plan', choices);

// The replies of these two carry the settings the engine installed: the mirror takes them.
export async function applyAssistant(choices, state) {
  const j = await jobCall('/api/assistant/apply', choices);
  if (j.ok) adopt(j, state);
  return j;
}
export async function autoLevel(target, format, state) {
  const j = await jobCall('/api/autolevel', { target, format });
  if (j.ok) adopt(j, state);
  return j;
}

export const exportMaster = (format) => jobCall('/api/export', { format });
export const cancelJob = () => call('/api/job/cancel').catch((e) => logFail('annulation', e));

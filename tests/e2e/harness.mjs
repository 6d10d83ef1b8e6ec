// Machinery of the browser tests: starts `selvo-cli serve` on the dummy audio driver, drives the
// system chromium through playwright-core, collects every script error of the page, writes test
// tracks, and stops everything within bounded time. It builds nothing: the programs come from
// the environment (SELVO_CLI, SELVO_APP) as CTest passes them.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.SELVO_CHROMIUM || '/usr/bin/chromium';

// Where screenshots and logs go: SELVO_E2E_OUT, else a folder in the temporary directory.
export function outDir(name = '') {
  const base = process.env.SELVO_E2E_OUT || path.join(os.tmpdir(), 'selvo-e2e');
  const dir = path.join(base, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function requiredProgram(envName) {
  const p = process.env[envName];
  if (!p) throw new Error(`${envName} must name the built program`);
  if (!fs.existsSync(p)) throw new Error(`${envName}=${p} does not exist`);
  return p;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// The stop request: SIGTERM, or SIGINT for a Windows program under Wine (which hands SIGINT to it
// as the console's Ctrl+C and kills it on SIGTERM): SELVO_STOP_SIGNAL=SIGINT.
const STOP_SIGNAL = process.env.SELVO_STOP_SIGNAL || 'SIGTERM';

// Sends the stop request, then SIGKILL after `graceMs`; resolves with the exit code (or the signal
// name).
export async function stopChild(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) {
    children.delete(child);
    return child.exitCode ?? child.signalCode;
  }
  const exited = once(child, 'exit');
  child.kill(STOP_SIGNAL);
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  const [code, signal] = await exited;
  clearTimeout(timer);
  children.delete(child);
  return code ?? signal;
}

// Starts `selvo-cli serve` on a free port with its data in a fresh folder (or `home`), and
// waits for the tokened address it prints.
export async function startServe({ cli = requiredProgram('SELVO_CLI'), home, env = {}, timeoutMs = 30000 } = {}) {
  home ??= tempDir('selvo-serve-');
  const port = await freePort();
  const child = spawn(cli, ['serve', '--port', String(port)], {
    env: {
      ...process.env,
      SDL_AUDIODRIVER: 'dummy',
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  let out = '';
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve printed no address in ${timeoutMs} ms: ${out}${err}`)), timeoutMs);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const m = out.match(/Selvo Master : (http:\/\/127\.0\.0\.1:\d+\/\?token=([0-9A-Za-z_-]+))/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.once('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`serve exited (${code ?? sig}) before printing its address: ${out}${err}`));
    });
  });
  const u = new URL(url);
  const serve = {
    url,
    origin: u.origin,
    token: u.searchParams.get('token'),
    home,
    child,
    stderr: () => err,
    stop: () => stopChild(child),
    // A request to the server outside the browser, with the token header.
    async api(route, { method = 'GET', json, body, headers = {} } = {}) {
      const h = { 'X-Selvo-Token': serve.token, ...headers };
      if (json !== undefined) {
        h['Content-Type'] = 'application/json';
        body = JSON.stringify(json);
      }
      const res = await fetch(serve.origin + route, { method, headers: h, body });
      const type = res.headers.get('content-type') || '';
      const data = type.includes('json') ? await res.json() : Buffer.from(await res.arrayBuffer());
      return { status: res.status, data };
    },
    async settings() {
      const r = await serve.api('/api/settings');
      if (r.status !== 200) throw new Error(`GET /api/settings: ${r.status}`);
      return r.data;
    },
  };
  return serve;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--font-render-hinting=none'],
    timeout: 60000,
  });
}

// A page that records every uncaught exception and every console error. `errors` is checked by
// `assertNoScriptErrors` at the end of each test.
export async function newDeskPage(browser, { width = 1920, height = 1080, context } = {}) {
  context ??= await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.stack || e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console.error: ${m.text()} (${m.location().url}:${m.location().lineNumber})`);
  });
  page.on('crash', () => errors.push('page crashed'));
  page.setDefaultTimeout(15000);
  return { page, context, errors };
}

export function assertNoScriptErrors(errors) {
  if (errors.length) throw new Error(`the page logged script errors:\n${errors.join('\n')}`);
}

// Runs `fn(d)` on a page of `newDeskPage`, then closes its context. The page's script errors are
// added to a failure's message, and fail a run that passed.
export async function runOnPage(d, fn) {
  try {
    await fn(d);
  } catch (e) {
    if (d.errors.length) e.message += `\nscript errors:\n${d.errors.join('\n')}`;
    throw e;
  } finally {
    await d.context.close();
  }
  assertNoScriptErrors(d.errors);
}

// A stereo 16-bit PCM WAV: a tone whose level swells and falls (so meters, waveform and
// loudness all move) with a little difference between the channels.
export function wavBytes({ seconds = 8, rate = 44100, channels = 2, freq = 220, amp = 0.5 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * channels * 2);
  let o = 0;
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const env = amp * (0.55 + 0.45 * Math.sin(2 * Math.PI * 0.5 * t));
    for (let c = 0; c < channels; c++) {
      const v = env * Math.sin(2 * Math.PI * freq * (c ? 1.5 : 1) * t + c * 0.3);
      data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), o);
      o += 2;
    }
  }
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVE', 8, 'ascii');
  h.write('fmt ', 12, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * channels * 2, 28);
  h.writeUInt16LE(channels * 2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

export function writeWav(file, opts) {
  fs.writeFileSync(file, wavBytes(opts));
  return file;
}

// Polls `fn` until it returns a truthy value; throws with `what` after `timeoutMs`.
export async function until(fn, what, timeoutMs = 10000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Reads a dotted path ("comp.thr", "eq.bands.2.f") out of a settings record.
export function field(rec, dotted) {
  return dotted.split('.').reduce((o, k) => (o == null ? o : o[k]), rec);
}

// Polls GET /api/settings until the field `dotted` is within `eps` of `want`.
export async function settledField(serve, dotted, want, eps = 1e-6) {
  return until(async () => {
    const v = field((await serve.settings()).settings, dotted);
    return Math.abs(v - want) <= eps ? { v } : null;
  }, `${dotted} = ${want} in GET /api/settings`);
}

// The engine's frame (GET /api/frame), header fields by name.
export const FLAGS = { hasTrack: 1, playing: 2, loop: 4, bypass: 8, matchOn: 16, matchKnown: 32, job: 64, audioOk: 128 };
export async function readFrame(serve) {
  const r = await serve.api('/api/frame');
  if (r.status !== 200) throw new Error(`GET /api/frame: ${r.status}`);
  const b = r.data;
  const h = (i) => b.readDoubleLE(i * 8);
  const flags = h(1);
  const on = (bit) => (flags & bit) !== 0;
  return {
    bytes: b.length, version: h(0), flags, pos: h(2), duration: h(3), sampleRate: h(4), M: h(5), S: h(6), I: h(7),
    settingsRev: h(18), textsRev: h(19), meterSeq: h(21), trackRev: h(24),
    hasTrack: on(FLAGS.hasTrack), playing: on(FLAGS.playing), loop: on(FLAGS.loop), bypass: on(FLAGS.bypass),
    matchOn: on(FLAGS.matchOn), audioOk: on(FLAGS.audioOk),
  };
}

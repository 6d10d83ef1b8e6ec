// The desk in the real desktop window (`selvo`, WebKitGTK under Xvfb) beside the same page in
// headless chromium (`selvo-cli serve`), on the dummy audio driver. For each of three phases:
//   - idle: a track loaded, paused, nothing changing (no frame counter runs: the page should
//     draw nothing);
//   - playing: the track plays;
//   - export: an MP3 export runs (the busy overlay is up);
// it reports the page's display frames per second, the script time of its frame callbacks (requestAnimationFrame callbacks counted by a
// loop of the bench's own, absent in the idle phase), the CPU used by the program's processes
// (selvo and WebKit's web and network processes; chromium's whole tree and `selvo-cli serve`) in
// percent of one core and in milliseconds per display frame, and the X server's CPU.
//
// Usage: SELVO_APP=build/src/app/selvo SELVO_CLI=build/src/cli/selvo-cli \
//          node bench/desktop_bench.mjs [seconds per phase] [variant …]
// Variants of the desktop window (default: all of them):
//   as-built   the program as it is (its own choice of WebKit settings)
//   no-comp    WEBKIT_DISABLE_COMPOSITING_MODE=1 (WebKit's own switch: no accelerated compositing)
//   comp-gl    SELVO_COMPOSITING=on: composited with Mesa's software GL (llvmpipe under Xvfb)
//   no-gl      as-built with no GL driver reachable (EGL and GLX vendor libraries hidden; with
//              WebKitGTK 2.50 the web process then does not start: reported as "no page")
//   comp-no-gl composited (SELVO_COMPOSITING=on) with no GL driver reachable
//   chromium   the page in headless chromium (software rendering, --disable-gpu)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, requiredProgram, startServe, stopChild, tempDir, until, writeWav } from '../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] || 10);
const wanted = process.argv.slice(3);
const NO_GL = { __EGL_VENDOR_LIBRARY_FILENAMES: '/nonexistent.json', __GLX_VENDOR_LIBRARY_NAME: 'none', LIBGL_DRIVERS_PATH: '/nonexistent' };
const VARIANTS = {
  'as-built': {},
  'no-comp': { WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
  'comp-gl': { SELVO_COMPOSITING: 'on' },
  'no-gl': NO_GL,
  'comp-no-gl': { ...NO_GL, SELVO_COMPOSITING: 'on' },
  chromium: null,
};
const names = wanted.length ? wanted : Object.keys(VARIANTS);

// ---- CPU of a process tree, sampled from /proc ------------------------------------------------

const TICK = 100; // clock ticks per second (USER_HZ on Linux)
function procTable() {
  const t = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const rest = s.slice(s.lastIndexOf(')') + 2).split(' ');
      t.set(Number(d), { ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]) });
    } catch {
      /* gone */
    }
  }
  return t;
}
function treeCpu(table, roots) {
  const ids = new Set(roots);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, p] of table) if (!ids.has(pid) && ids.has(p.ppid)) { ids.add(pid); grew = true; }
  }
  let sum = 0;
  for (const id of ids) sum += table.get(id)?.cpu || 0;
  return (sum / TICK) * 1000; // ms
}
// Samples the CPU (ms) of each named group of process roots every 200 ms, with the wall clock.
function sampler(groups) {
  const samples = [];
  const take = () => {
    const t = procTable();
    const row = { at: Date.now() };
    for (const [k, roots] of Object.entries(groups())) row[k] = treeCpu(t, roots);
    samples.push(row);
  };
  take();
  const timer = setInterval(take, 200);
  return { samples, stop: () => { clearInterval(timer); take(); } };
}
// CPU (ms) of group k between two wall-clock times, from the nearest samples.
function cpuBetween(samples, k, t0, t1) {
  const near = (t) => samples.reduce((a, b) => (Math.abs(b.at - t) < Math.abs(a.at - t) ? b : a));
  const a = near(t0), b = near(t1);
  return { ms: b[k] - a[k], wall: b.at - a.at };
}

// ---- the page's side: the same phases in both hosts ---------------------------------------------

// The body of an async function run in the page once the track is loaded; returns the phases'
// wall-clock bounds and frame counts.
const PHASES = (secs) => `
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f, ms) => { const end = Date.now() + ms; for (;;) { const v = f(); if (v) return v; if (Date.now() > end) return null; await sleep(50); } };
const count = () => { const c = { n: 0, on: true }; const tick = () => { if (!c.on) return; c.n++; requestAnimationFrame(tick); }; requestAnimationFrame(tick); return c; };
const out = {};
// the script time of the page's frame callbacks
const js = { ms: 0 };
const raf0 = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (cb) => raf0((t) => { const s = performance.now(); try { cb(t); } finally { js.ms += performance.now() - s; } });
// BENCH_HIDE: elements hidden for the whole run (to find what a frame costs)
for (const sel of ${JSON.stringify((process.env.BENCH_HIDE || '').split(',').filter(Boolean))})
  document.querySelectorAll(sel).forEach((e) => (e.style.visibility = 'hidden'));
await until(() => $('genreChip').classList.contains('show'), 60000);
await until(() => !$('overlay').classList.contains('show'), 60000);
await sleep(3000); // meters fall back, the splash is long gone
out.idle = { t0: Date.now() };
await sleep(${secs} * 1000);
out.idle.t1 = Date.now();
$('playBtn').click();
await sleep(1500);
let c = count();
out.playing = { t0: Date.now(), js: js.ms };
await sleep(${secs} * 1000);
out.playing.t1 = Date.now(); out.playing.frames = c.n; c.on = false; out.playing.js = js.ms - out.playing.js;
$('playBtn').click();
await sleep(1000);
$('bitSel').value = 'mp3';
$('bitSel').dispatchEvent(new Event('change'));
$('exportBtn').click();
await until(() => $('overlay').classList.contains('show'), 10000);
c = count();
out.export = { t0: Date.now(), js: js.ms };
await until(() => !$('overlay').classList.contains('show'), 300000);
out.export.t1 = Date.now(); out.export.frames = c.n; c.on = false; out.export.js = js.ms - out.export.js;
out.status = $('status').textContent;
return JSON.stringify(out);
`;

async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1920x1080x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let got = '';
    child.stdio[3].setEncoding('utf8').on('data', (d) => {
      got += d;
      if (got.includes('\n')) resolve(':' + got.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  return { display, child };
}

async function runDesktop(env, track) {
  const app = requiredProgram('SELVO_APP');
  const home = tempDir('selvo-dbench-');
  const script = path.join(home, 'phases.js');
  const probe = path.join(home, 'probe.json');
  fs.writeFileSync(script, `
    await new Promise((r) => { const f = () => (typeof window.selvoLoadDropped === 'function' ? r() : setTimeout(f, 50)); f(); });
    for (let i = 0; i < 30 && !document.getElementById('status').textContent.includes('kHz'); i++) {
      window.selvoLoadDropped(); await new Promise((r) => setTimeout(r, 2000));
    }
    ${PHASES(seconds)}`);
  const xvfb = await startXvfb();
  const selvo = spawn(app, [], {
    env: {
      ...process.env, DISPLAY: xvfb.display, SDL_AUDIODRIVER: 'dummy', HOME: home, NO_AT_BRIDGE: '1',
      XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
      SELVO_TEST_PROBE: probe, SELVO_TEST_SCRIPT: script, SELVO_TEST_DROP: track,
      SELVO_TEST_SAVE: path.join(home, 'master.mp3'), ...env,
    },
    stdio: 'ignore',
  });
  const cpu = sampler(() => ({ app: [selvo.pid], x: [xvfb.child.pid] }));
  try {
    const text = await until(() => fs.existsSync(probe) && fs.readFileSync(probe, 'utf8'), 'the phases', 240000 + 6000 * seconds, 250);
    cpu.stop();
    if (text.startsWith('error=')) throw new Error(text);
    return { run: JSON.parse(text), samples: cpu.samples };
  } finally {
    cpu.stop();
    await stopChild(selvo, 5000);
    await stopChild(xvfb.child, 5000);
  }
}

async function runChromium(track) {
  const serve = await startServe();
  const browser = await launchBrowser();
  const cpu = sampler(() => ({ app: [serve.child.pid, ...browserPids()] }));
  // The browser's processes: chromium children of this node process.
  function browserPids() {
    const t = procTable();
    return [...t.entries()].filter(([, p]) => p.ppid === process.pid).map(([pid]) => pid).filter((pid) => pid !== serve.child.pid);
  }
  try {
    const ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 }, acceptDownloads: true });
    const page = await ctx.newPage();
    await page.goto(serve.url);
    await until(async () => (await page.textContent('#status')) === 'Prêt', '"Prêt"', 30000);
    await page.setInputFiles('#fileIn', track);
    await until(async () => (await page.textContent('#status')).includes('kHz'), 'the track', 60000);
    page.on('download', (d) => d.cancel().catch(() => {}));
    const text = await page.evaluate(`(async () => { ${PHASES(seconds)} })()`);
    cpu.stop();
    return { run: JSON.parse(text), samples: cpu.samples };
  } finally {
    cpu.stop();
    await browser.close();
    await serve.stop();
  }
}

const track = writeWav(path.join(tempDir('selvo-dbench-track-'), 'bench.wav'), { seconds: Math.max(60, 2 * seconds + 30) });
const rows = [];
for (const name of names) {
  if (!(name in VARIANTS)) throw new Error(`unknown variant ${name}`);
  let got;
  try {
    got = VARIANTS[name] === null ? await runChromium(track) : await runDesktop(VARIANTS[name], track);
  } catch (e) {
    // e.g. no GL driver at all: WebKitGTK's web process does not start, the page never loads
    console.error(`${name}: no result (${e.message.split('\n')[0]})`);
    rows.push({ variant: name, phase: '—', seconds: '—', fps: 'no page', 'cpu %': '—', 'ms/frame': '—', 'X cpu %': '—', 'script ms/frame': '—' });
    continue;
  }
  const { run, samples } = got;
  for (const phase of ['idle', 'playing', 'export']) {
    const p = run[phase];
    const app = cpuBetween(samples, 'app', p.t0, p.t1);
    const x = samples[0].x !== undefined ? cpuBetween(samples, 'x', p.t0, p.t1) : null;
    const wall = (p.t1 - p.t0) / 1000;
    const fps = p.frames === undefined ? null : p.frames / wall;
    rows.push({
      variant: name, phase, seconds: wall.toFixed(1),
      fps: fps === null ? '—' : fps.toFixed(1),
      'cpu %': ((100 * app.ms) / app.wall).toFixed(1),
      'ms/frame': fps ? (app.ms / p.frames).toFixed(1) : '—',
      'X cpu %': x ? ((100 * x.ms) / x.wall).toFixed(1) : '—',
      'script ms/frame': p.js !== undefined && p.frames ? (p.js / p.frames).toFixed(2) : '—',
    });
  }
  console.error(`${name}: ${run.status}`);
}
console.table(rows);

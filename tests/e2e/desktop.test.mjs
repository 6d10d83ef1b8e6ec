// The desktop program under Xvfb with its real WebKitGTK view: the whole document loads, a track
// handed to the window as a drop plays on the dummy audio driver, the page's console shows no
// error, and a screenshot of the window is kept. The program's test hooks: SELVO_TEST_DROP (a
// file taken as dropped; the page script asks for it as a real drop's script does),
// SELVO_TEST_SCRIPT / SELVO_TEST_PROBE (a script run in the page once loaded, and the file its
// result goes to), SELVO_TEST_CONSOLE (the page's console written out), SELVO_TEST_SAVE (the
// save dialog's stand-in: the master is written where it says). A second run levels a dropped
// track and exports it through the save flow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { outDir, requiredProgram, stopChild, tempDir, until, writeWav } from './harness.mjs';

// Starts Xvfb on a free display; resolves with { display, child }.
async function startXvfb(logFile) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1920x1080x24'], {
    stdio: ['ignore', 'ignore', fs.openSync(logFile, 'w'), 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let got = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number in 15 s')), 15000);
    child.stdio[3].setEncoding('utf8').on('data', (d) => {
      got += d;
      if (got.includes('\n')) { clearTimeout(timer); resolve(':' + got.trim()); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code})`)); });
  });
  return { display, child };
}

// The start of every page script: element lookup, sleep, and waiting for a condition.
const PAGE_HELPERS = `
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f, ms) => {
  const end = Date.now() + ms;
  for (;;) { const v = f(); if (v) return v; if (Date.now() > end) return null; await sleep(50); }
};
// Takes the dropped file as the shell's drop script does. The shell may hand the file over after
// the page's first ask (a drop is taken once, so asking again is harmless): ask every two seconds
// until the track is loaded.
const loadDropped = async () => {
  await until(() => typeof window.selvoLoadDropped === 'function', 20000);
  let asked = 0;
  return until(() => {
    if (Date.now() - asked > 2000) { asked = Date.now(); window.selvoLoadDropped(); }
    return $('status').textContent.includes('kHz');
  }, 30000);
};
`;

// Runs in the page once it has loaded: waits for the dropped track, plays it, and reports what
// the screen shows and what the engine's frame says.
const PAGE_SCRIPT = PAGE_HELPERS + `
const frame = async () => new Float64Array(await (await fetch('/api/frame')).arrayBuffer(), 0, 48);
// The window holds the dropped file; ask for it as the shell's drop script does.
const ready = await loadDropped();
const report = { ready: !!ready, status: $('status').textContent, fileName: $('fileName').textContent,
  srcInfo: $('srcInfo') ? $('srcInfo').textContent : null, knobs: document.querySelectorAll('.knob').length,
  panelRadius: getComputedStyle(document.querySelector('.panel')).borderTopLeftRadius,
  themes: document.querySelectorAll('#themeList [data-t]').length };
$('playBtn').click();
await until(() => !$('time').textContent.startsWith('00:00.0'), 5000);
report.time1 = $('time').textContent;
await sleep(1500);
report.time2 = $('time').textContent;
const f = await frame();
report.flags = f[1]; report.pos = f[2]; report.duration = f[3];
report.mM = $('mM').textContent;
return JSON.stringify(report);
`;

// Starts `selvo` under a fresh Xvfb with `script` as its page script and `env` added, waits for
// the script's result and returns it parsed, with the program's output. The page's console must
// show no error. `shot` names a screenshot of the screen to keep; `watch(display, done)` runs
// beside the program from its start (done() turns true once the script has answered) and what it
// resolves with is returned as `watched`.
async function runDesktop({ name, script, track, env = {}, shot, watch }) {
  const app = requiredProgram('SELVO_APP');
  const out = outDir(name);
  const home = tempDir('selvo-desktop-');
  for (const f of ['probe.json', shot].filter(Boolean)) fs.rmSync(path.join(out, f), { force: true });
  const scriptFile = path.join(home, 'probe.js');
  fs.writeFileSync(scriptFile, script);
  const probe = path.join(out, 'probe.json');

  const xvfb = await startXvfb(path.join(out, 'xvfb.log'));
  let selvo;
  let stdout = '';
  let stderr = '';
  try {
    selvo = spawn(app, [], {
      env: {
        ...process.env,
        DISPLAY: xvfb.display,
        SDL_AUDIODRIVER: 'dummy',
        HOME: home,
        XDG_DATA_HOME: path.join(home, 'data'),
        XDG_CONFIG_HOME: path.join(home, 'config'),
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        LIBGL_ALWAYS_SOFTWARE: '1',
        NO_AT_BRIDGE: '1',
        SELVO_TEST_PROBE: probe,
        SELVO_TEST_SCRIPT: scriptFile,
        SELVO_TEST_DROP: track,
        SELVO_TEST_CONSOLE: '1',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    selvo.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    selvo.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const exited = new Promise((r) => selvo.once('exit', r));
    let answered = false;
    const watching = watch ? watch(xvfb.display, () => answered) : null;

    const text = await Promise.race([
      until(() => fs.existsSync(probe) && fs.readFileSync(probe, 'utf8'), 'the page script result', 150000, 200),
      exited.then((code) => { throw new Error(`selvo exited (${code}) early:\n${stdout}\n${stderr}`); }),
    ]);
    answered = true;
    const watched = watching ? await watching : undefined;
    assert.ok(!text.startsWith('error='), `the page script failed: ${text}\n${stdout}\n${stderr}`);
    const report = JSON.parse(text);

    let grab = null;
    if (shot) {
      const file = path.join(out, shot);
      grab = spawnSync('import', ['-window', 'root', file], {
        env: { ...process.env, DISPLAY: xvfb.display }, timeout: 20000,
      });
      if (process.env.SELVO_SCREENSHOTS && grab.status === 0) {
        fs.mkdirSync(process.env.SELVO_SCREENSHOTS, { recursive: true });
        fs.copyFileSync(file, path.join(process.env.SELVO_SCREENSHOTS, shot));
      }
    }

    // WebKit writes the page's console on standard output or error depending on its version.
    const consoleErrors = `${stdout}\n${stderr}`.split('\n').filter((l) => /CONSOLE \S+ ERROR/.test(l));
    assert.deepEqual(consoleErrors, [], 'the page logged errors');
    return { report, grab, stdout, stderr, watched };
  } finally {
    if (selvo) await stopChild(selvo, 5000);
    await stopChild(xvfb.child, 5000);
    fs.writeFileSync(path.join(out, 'selvo.log'), `${stdout}\n--- stderr ---\n${stderr}`);
  }
}

test('desktop program: the document loads, a dropped track plays, no script error', { timeout: 180000 }, async () => {
  const track = writeWav(path.join(tempDir('selvo-track-'), 'Glissé.wav'), { seconds: 6, rate: 48000 });
  const { report: r, grab } = await runDesktop({ name: 'desktop', script: PAGE_SCRIPT, track, shot: 'selvo-desktop.png' });
  assert.ok(r.ready, `the dropped track never loaded: status "${r.status}"`);
  assert.equal(r.status, '48.0 kHz · stéréo · 00:06.0');
  assert.equal(r.fileName, 'Glissé.wav');
  assert.match(r.srcInfo, /LUFS/);
  assert.equal(r.knobs, 27, 'every module of the document ran');
  assert.equal(r.panelRadius, '10px', 'the style sheet applies');
  assert.equal(r.themes, 4);
  assert.ok((r.flags & 2) !== 0, `the engine is playing (flags ${r.flags})`);
  assert.ok(r.pos > 0.5 && r.pos < r.duration, `position ${r.pos} s after ~2 s of play`);
  assert.notEqual(r.time1, r.time2, 'the time display moves');
  assert.match(r.mM, /^-?\d+\.\d$/, 'the momentary readout shows a value');
  assert.equal(grab.status, 0, `screenshot: ${grab.stderr}`);
});

// In the page: the dropped track, its analysis, auto-level from the button, then an MP3 export
// saved through the save dialog's stand-in.
const EXPORT_SCRIPT = PAGE_HELPERS + `
const report = {};
report.ready = !!(await loadDropped());
report.chip = !!(await until(() => $('genreChip').classList.contains('show'), 60000)) && $('genreChip').textContent;
await until(() => !$('overlay').classList.contains('show'), 30000);
$('autoBtn').click();
await until(() => $('status').textContent.startsWith('Auto-niveau'), 120000);
report.level = $('status').textContent;
$('bitSel').value = 'mp3';
$('bitSel').dispatchEvent(new Event('change'));
const titles = new Set();
const note = () => {
  if ($('overlay').classList.contains('show')) titles.add($('ovText').textContent.replace(/ \\d+ %$/, '') + '|' + $('ovSub').textContent);
};
new MutationObserver(note).observe($('overlay'), { attributes: true, childList: true, subtree: true, characterData: true });
$('exportBtn').click();
await until(() => /^(Enregistré|Échec|Export annulé)/.test($('status').textContent), 180000);
report.export = $('status').textContent;
report.overlay = [...titles];
report.overlayGone = !$('overlay').classList.contains('show');
return JSON.stringify(report);
`;

test('desktop program: an export goes through the save flow and writes the master where the dialog says', { timeout: 300000 }, async () => {
  const dir = tempDir('selvo-save-');
  const track = writeWav(path.join(dir, 'Glissé.wav'), { seconds: 10, rate: 48000 });
  // The name typed in the dialog differs from the proposed one ("Glissé - Master.mp3").
  const target = path.join(dir, 'Choisi ailleurs.mp3');
  const { report: r } = await runDesktop({ name: 'desktop-export', script: EXPORT_SCRIPT, track, env: { SELVO_TEST_SAVE: target } });
  assert.ok(r.ready);
  assert.match(r.chip, /^✦ .+ · \d+ %$/);
  const level = r.level.match(/^Auto-niveau : (-?\d+\.\d) LUFS mesuré \(cible -14\)$/);
  assert.ok(level, r.level);
  assert.ok(Math.abs(Number(level[1]) + 14) <= 0.1, r.level);
  assert.match(r.export, /^Enregistré · -?\d+\.\d LUFS · -?\d+\.\d dBTP · Choisi ailleurs\.mp3$/);
  assert.ok(r.overlay.includes('Rendu du master…|MP3 320 kbps · 48.0 kHz'), JSON.stringify(r.overlay));
  assert.ok(r.overlayGone, 'the overlay is gone once the master is saved');
  assert.ok(fs.existsSync(target), 'the master is where the dialog said');
  assert.ok(!fs.existsSync(path.join(dir, 'Glissé - Master.mp3')), 'nothing under the proposed name');
  assert.equal(fs.readdirSync(dir).sort().join(','), ['Choisi ailleurs.mp3', 'Glissé.wav'].sort().join(','), 'no temporary file left');
  // Measured again when selvo-cli was built beside the program.
  const cli = path.join(path.dirname(requiredProgram('SELVO_APP')), '..', 'cli', 'selvo-cli');
  if (fs.existsSync(cli)) {
    const m = spawnSync(cli, ['measure', '--json', target], { encoding: 'utf8' });
    assert.equal(m.status, 0, m.stderr);
    const got = JSON.parse(m.stdout);
    assert.equal(got.sampleRate, 48000);
    assert.ok(Math.abs(got.integrated + 14) <= 0.2, `${got.integrated} LUFS`);
    assert.ok(got.truePeak <= -1, `true peak ${got.truePeak} dBTP`);
  }
});

// From the window's first frame to the loaded desk, its corners are the desk's colour: no light
// theme background and no white view while the web process starts. The window sits at the top
// left of the screen (no window manager), 1440 × 900.
test('desktop program: the first frames are the desk colour', { timeout: 180000 }, async () => {
  const track = writeWav(path.join(tempDir('selvo-track-'), 'Sombre.wav'), { seconds: 2, rate: 48000 });
  const points = [[8, 8], [1430, 8], [8, 890], [1430, 890], [720, 60]];
  const fmt = points.map(([x, y]) => `%[pixel:p{${x},${y}}]`).join(' ');
  const watch = async (display, done) => {
    const seen = [];
    const start = Date.now();
    // Samples until the page has answered and the splash has had time to leave.
    while (!done() || Date.now() - start < 3000) {
      const r = spawnSync('import', ['-window', 'root', '-format', fmt + '\\n', 'info:-'], {
        env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000,
      });
      if (r.status === 0) seen.push({ at: Date.now() - start, px: r.stdout.trim() });
      await new Promise((res) => setTimeout(res, 60));
      if (Date.now() - start > 60000) break;
    }
    return seen;
  };
  const script = PAGE_HELPERS + `await loadDropped(); await sleep(500); return JSON.stringify({ bg: getComputedStyle(document.body).backgroundColor });`;
  const { report, watched } = await runDesktop({ name: 'desktop-paint', script, track, watch });
  assert.equal(report.bg, 'rgb(10, 11, 14)');
  assert.ok(watched.length >= 5, `only ${watched.length} samples`);
  const channels = (px) => [...px.matchAll(/\d+(?:\.\d+)?%?/g)].map((m) => (m[0].endsWith('%') ? parseFloat(m[0]) * 2.55 : Number(m[0])));
  const light = watched.filter((s) => channels(s.px).some((c) => c > 40));
  assert.deepEqual(light, [], 'samples lighter than the desk');
  // The window was on screen for some of them (the root alone is black, not the desk's colour).
  assert.ok(watched.some((s) => s.px.includes('srgb(10,11,14)')), JSON.stringify(watched.slice(-3)));
});

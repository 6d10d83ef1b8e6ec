// The assistant, auto-level and export on screen, end to end: `selvo-cli serve` on the dummy audio
// driver, the system chromium through playwright-core. The tests share one server and run in
// order: the first uploads the track the later ones find on the engine. Every page fails its test
// on a script error. Masters are downloaded as a browser does and measured by `selvo-cli measure`.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, newDeskPage, outDir, requiredProgram, runOnPage, startServe, tempDir, until, writeWav,
} from './harness.mjs';

let serve;
let browser;
let dir;
let trackPath;

before(async () => {
  serve = await startServe();
  browser = await launchBrowser();
  dir = tempDir('selvo-jobs-');
  trackPath = writeWav(path.join(dir, 'Essai tonal.wav'), { seconds: 8, rate: 44100 });
});

after(async () => {
  await browser?.close();
  if (serve) {
    const code = await serve.stop();
    assert.equal(code, 0, `serve exit status (stderr: ${serve.stderr()})`);
  }
});

// A fresh page (empty local storage unless `ui` is given as the stored preferences).
function deskTest(name, fn, { ui, timeout = 120000 } = {}) {
  test(name, { timeout }, async () => {
    const d = await newDeskPage(browser, { width: 1920, height: 1080 });
    if (ui) await d.context.addInitScript((v) => localStorage.setItem('selvo-ui', v), JSON.stringify(ui));
    await runOnPage(d, async () => {
      await d.page.goto(serve.url);
      await until(async () => (await text(d.page, '#status')).length > 0, 'a status line');
      await fn(d);
    });
  });
}

const text = async (page, sel) => ((await page.textContent(sel)) ?? '').replace(/\s+/g, ' ').trim();
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const shown = (page, sel) => page.$eval(sel, (e) => e.classList.contains('show'));
const settings = async () => (await serve.settings()).settings;

async function upload(page, file) {
  await page.setInputFiles('#fileIn', file);
  await until(async () => (await text(page, '#status')).includes('kHz'), 'the track status', 30000);
}

// Records every text the busy overlay shows, as "title|detail", from before the action on.
async function watchOverlay(page) {
  await page.evaluate(() => {
    window.__ov = [];
    const ov = document.getElementById('overlay');
    const note = () => {
      if (!ov.classList.contains('show')) return;
      const t = document.getElementById('ovText').textContent + '|' + document.getElementById('ovSub').textContent;
      if (window.__ov[window.__ov.length - 1] !== t) window.__ov.push(t);
    };
    new MutationObserver(note).observe(ov, { attributes: true, childList: true, subtree: true, characterData: true });
  });
  return () => page.evaluate(() => window.__ov);
}

// Opens the assistant and waits for the plan of the shown choices.
async function openAssistant(page, how = '#asstBtn') {
  await page.click(how);
  await until(() => shown(page, '#asst'), 'the assistant dialog', 30000);
  await until(async () => !(await page.isDisabled('#asstApply')), 'the plan in the dialog');
}

async function planFor(page, click) {
  const before = await text(page, '#gPlan');
  await page.click(click);
  await until(async () => !(await page.isDisabled('#asstApply')), 'the new plan');
  return before;
}

const segOn = (page, id) => page.$eval(`#${id} button.on`, (b) => b.dataset.v);
const rowKeys = (page) => page.$$eval('#gList .grow', (rows) => rows.map((r) => r.dataset.key));
const currentKey = (page) => page.$eval('#gList .grow.on', (r) => r.dataset.key);

// The downloads are measured by SELVO_MEASURE_CLI when set (the Linux program, while the desk
// under test is the Windows one under Wine), else by the program under test.
function measure(file) {
  const cli = process.env.SELVO_MEASURE_CLI || requiredProgram('SELVO_CLI');
  const r = spawnSync(cli, ['measure', '--json', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, `measure ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

const LEVEL = /Auto-niveau : (-?\d+\.\d) LUFS mesuré \(cible (-?\d+)\)/;

deskTest('assistant: analysis at load, the dialog and its texts, manual choice, options kept on reopening', async ({ page }) => {
  await upload(page, trackPath);
  await until(async () => (await shown(page, '#genreChip')) && (await text(page, '#genreChip')), 'the style chip', 30000);
  const chip = await text(page, '#genreChip');
  assert.match(chip, /^✦ .+ · \d+ %$/);
  assert.equal(await page.getAttribute('#genreChip', 'title'), "Ouvrir l'assistant");

  await openAssistant(page);
  assert.equal(await text(page, '#asst header h2'), '✦ Assistant de mastering');
  const names = await texts(page, '#gList .gname');
  const pcts = await texts(page, '#gList .gpct');
  assert.equal(names.length, 7, 'all seven styles are ranked');
  assert.equal(chip, `✦ ${names[0]} · ${pcts[0]}`, 'the chip names the first style');
  assert.equal(await text(page, '#gBig'), names[0]);
  assert.equal(await text(page, '#gConf'), `Confiance ${pcts[0]}`);
  const bars = await page.$$eval('#gList .gbar i', (els) => els.map((e) => parseFloat(e.style.width)));
  for (const b of bars) assert.ok(b >= 2, `a bar of ${b} %`);
  assert.deepEqual(await texts(page, '#gFeat > span'), [
    'Tempo', 'Régularité', 'Volume', 'Crête/RMS', 'Écart dyn. (LRA)', 'Corrélation', 'Sub / médium', 'Aigus / médium',
  ]);
  const values = await texts(page, '#gFeat > b');
  assert.match(values[0], /^\d+ BPM$/);
  assert.match(values[2], /^(-?\d+\.\d|—) LUFS$/);
  assert.ok((await page.$$('#gPlan .pitem')).length > 0, 'the plan has notes');
  assert.deepEqual(await texts(page, '#segInt button.on'), ['Standard']);
  assert.deepEqual(await texts(page, '#segSrc button.on'), ['Studio']);
  assert.deepEqual(await texts(page, '#segDest button.on'), ['Niveau du style']);

  // A manual choice, then the detected style again.
  const keys = await rowKeys(page);
  await planFor(page, `#gList .grow[data-key="${keys[2]}"]`);
  assert.equal(await text(page, '#gConf'), 'Choisi manuellement');
  assert.equal(await text(page, '#gBig'), names[2]);
  assert.equal(await currentKey(page), keys[2]);
  await planFor(page, `#gList .grow[data-key="${keys[0]}"]`);
  assert.equal(await text(page, '#gConf'), `Confiance ${pcts[0]}`);

  // The three options survive closing; the style returns to the detected one.
  await planFor(page, '#segInt [data-v="0.9"]');
  await planFor(page, '#segSrc [data-v="ai"]');
  await planFor(page, '#segDest [data-v="stream"]');
  await planFor(page, `#gList .grow[data-key="${keys[3]}"]`);
  await page.click('#asstCancel');
  assert.equal(await shown(page, '#asst'), false);
  await openAssistant(page, '#genreChip');
  assert.equal(await segOn(page, 'segInt'), '0.9');
  assert.equal(await segOn(page, 'segSrc'), 'ai');
  assert.equal(await segOn(page, 'segDest'), 'stream');
  assert.equal(await currentKey(page), keys[0]);
  assert.equal(await text(page, '#gConf'), `Confiance ${pcts[0]}`);
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, '#asst'), false, 'Escape closes the dialog');
});

deskTest('a new track takes the previous style chip away as its name shows', async ({ page }) => {
  await upload(page, trackPath);
  await until(() => shown(page, '#genreChip'), 'the style chip', 30000);
  // What the chip was at each change of the file name.
  await page.evaluate(() => {
    window.__chipAtName = [];
    new MutationObserver(() => window.__chipAtName.push(document.getElementById('genreChip').classList.contains('show')))
      .observe(document.getElementById('fileName'), { childList: true, characterData: true, subtree: true });
  });
  await page.setInputFiles('#fileIn', writeWav(path.join(dir, 'Autre morceau.wav'), { seconds: 5, rate: 44100, freq: 440 }));
  await until(async () => (await text(page, '#fileName')) === 'Autre morceau.wav', 'the new name', 30000);
  const seen = await page.evaluate(() => window.__chipAtName);
  assert.ok(seen.length >= 1, 'the file name changed');
  assert.equal(seen[0], false, 'the previous chip was still shown with the new name');
});

deskTest('assistant without analysis at load: the first opening analyses under the overlay, the second does not', async ({ page }) => {
  const requests = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/analyze')) requests.push(r.url()); });
  await upload(page, writeWav(path.join(dir, 'Sans analyse.wav'), { seconds: 6, rate: 48000, freq: 330 }));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await shown(page, '#genreChip'), false, 'no chip without the analysis');
  assert.equal(requests.length, 0);
  const overlay = await watchOverlay(page);
  await openAssistant(page);
  assert.ok((await overlay()).includes('Analyse du morceau…|tempo · spectre · dynamique · stéréo'), JSON.stringify(await overlay()));
  assert.equal(await shown(page, '#overlay'), false);
  assert.equal(await shown(page, '#genreChip'), true, 'the chip comes with the analysis');
  await page.click('#asstClose');
  await openAssistant(page);
  assert.equal(requests.length, 1, 'the second opening analyses nothing');
}, { ui: { autoAnalyze: false } });

deskTest('switching the analysis at load on with a track loaded shows the chip at once', async ({ page }) => {
  await upload(page, writeWav(path.join(dir, 'Option.wav'), { seconds: 5, rate: 44100, freq: 550 }));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await shown(page, '#genreChip'), false);
  await page.click('#settingsBtn');
  await page.click('.pw[data-opt="autoAnalyze"]');
  await until(() => shown(page, '#genreChip'), 'the chip after switching the option on', 30000);
  assert.match(await text(page, '#genreChip'), /^✦ .+ · \d+ %$/);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('selvo-ui'))).autoAnalyze, true);
}, { ui: { autoAnalyze: false } });

deskTest('applying: classical with "Streaming −14" selects −18, resets a raised input gain, levels to the target', async ({ page }) => {
  await upload(page, trackPath);
  await until(() => shown(page, '#genreChip'), 'the style chip', 30000);
  const r = await serve.api('/api/settings', { method: 'POST', json: { input: 6, sat: { on: true, drive: 70 } } });
  assert.equal(r.status, 200);
  await openAssistant(page);
  await planFor(page, '#gList .grow[data-key="classical"]');
  await planFor(page, '#segDest [data-v="stream"]');
  const style = await text(page, '#gBig');
  const overlay = await watchOverlay(page);
  await page.click('#asstApply');
  assert.equal(await shown(page, '#asst'), false, 'the dialog closes at once');
  await until(async () => (await text(page, '#status')).startsWith('✦ '), 'the status after applying', 60000);
  const status = await text(page, '#status');
  assert.ok(status.startsWith(`✦ ${style} · Auto-niveau : `), status);
  const m = status.match(LEVEL);
  assert.ok(m, status);
  assert.equal(m[2], '-18');
  assert.ok(Math.abs(Number(m[1]) + 18) <= 0.1, `auto-level reached ${m[1]} LUFS`);
  assert.equal(await page.inputValue('#targetSel'), '-18');
  assert.equal(await page.evaluate(() => localStorage.getItem('selvo-target')), null, 'the plan target is not stored');
  assert.ok((await overlay()).some((t) => /^Auto-niveau · passe [1-4]\/4\|Cible -18 LUFS$/.test(t)), JSON.stringify(await overlay()));
  const s = await settings();
  assert.equal(s.input, 0, 'the raised input gain is back to 0 dB');
  assert.equal(s.sat.on, false, 'classical has no saturation');
  assert.equal(s.sat.drive, 25);
  // The page's mirror follows: the input knob reads 0.
  await until(async () => /^0\.0 dB$/.test(await text(page, '#ioBody .knob .kv')), 'the input knob at 0 dB');
});

// The MP3 is decoded again by measure: the encoder moves its loudness a little.
const EXPORTS = [
  { format: '24', ext: 'wav', tol: 0.1 },
  { format: '16', ext: 'wav', tol: 0.1 },
  { format: 'mp3', ext: 'mp3', tol: 0.2 },
];

deskTest('auto-level from its button, then each export format downloads a master at the target, under the ceiling', async ({ page, errors }) => {
  await until(async () => (await text(page, '#fileName')) === 'Essai tonal.wav', 'the track found on the engine');
  await page.selectOption('#targetSel', '-14');
  await page.click('#autoBtn');
  await until(async () => LEVEL.test(await text(page, '#status')), 'the auto-level status', 60000);
  const m = (await text(page, '#status')).match(LEVEL);
  assert.equal(m[2], '-14');
  assert.ok(Math.abs(Number(m[1]) + 14) <= 0.1, `auto-level reached ${m[1]} LUFS`);
  const s = await settings();
  assert.equal(s.lim.on, true);

  for (const { format, ext, tol } of EXPORTS) {
    await page.selectOption('#bitSel', format);
    const download = page.waitForEvent('download', { timeout: 60000 });
    await page.click('#exportBtn');
    const dl = await download;
    assert.equal(dl.suggestedFilename(), `Essai tonal - Master.${ext}`);
    const file = path.join(dir, `master-${format}.${ext}`);
    await dl.saveAs(file);
    await until(async () => (await text(page, '#status')).startsWith('Exporté · '), 'the export status', 60000);
    assert.match(await text(page, '#status'), /^Exporté · -?\d+\.\d LUFS · -?\d+\.\d dBTP$/);
    const got = measure(file);
    assert.equal(got.sampleRate, 44100);
    assert.ok(Math.abs(got.integrated + 14) <= tol, `${format}: ${got.integrated} LUFS`);
    assert.ok(got.truePeak <= s.lim.ceiling, `${format}: true peak ${got.truePeak} dBTP over ${s.lim.ceiling}`);
    // The master was handed over once: the route forgets it.
    assert.equal((await serve.api('/api/export/file')).status, 404);
  }
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('selvo-ui'))).format, 'mp3');
  // The remembered format comes back with the page.
  const n = errors.length;
  await page.reload();
  await until(async () => (await text(page, '#status')).length > 0, 'the status after the reload');
  errors.splice(n, errors.length, ...errors.slice(n).filter((e) => !/Failed to fetch/.test(e)));
  assert.equal(await page.inputValue('#bitSel'), 'mp3');
});

// Frames the page received while `action` ran, per second, and what the overlay showed. The
// floor asserted here catches a page that stops drawing; bench/page_jobs_bench.mjs measures the
// rate itself (goal 30 frames/s) on a quiet machine.
const MIN_FPS = 5;
async function framesDuring(page, action, done) {
  let frames = 0;
  const count = (r) => { if (r.url().endsWith('/api/frame')) frames++; };
  const overlay = await watchOverlay(page);
  page.on('requestfinished', count);
  const t0 = Date.now();
  await action();
  await done();
  const seconds = (Date.now() - t0) / 1000;
  page.off('requestfinished', count);
  return { fps: frames / seconds, seconds, overlay: await overlay() };
}

deskTest('while auto-level and export run, the overlay shows their steps and the page keeps drawing', async ({ page }) => {
  await upload(page, writeWav(path.join(dir, 'Long.wav'), { seconds: 150, rate: 44100 }));
  await until(() => shown(page, '#genreChip'), 'the style chip', 60000);
  await until(async () => !(await shown(page, '#overlay')), 'the analysis overlay gone', 60000);

  const level = await framesDuring(
    page,
    () => page.click('#autoBtn'),
    () => until(async () => LEVEL.test(await text(page, '#status')), 'the auto-level status', 120000)
  );
  assert.ok(level.overlay.some((t) => /^Auto-niveau · passe 1\/4\|Cible -14 LUFS$/.test(t)), JSON.stringify(level.overlay));
  assert.ok(level.fps >= MIN_FPS, `${level.fps.toFixed(1)} frames/s over ${level.seconds.toFixed(1)} s of auto-level`);

  await page.selectOption('#bitSel', 'mp3');
  const download = page.waitForEvent('download', { timeout: 120000 });
  const shots = process.env.SELVO_SCREENSHOTS || outDir('screenshots');
  fs.mkdirSync(shots, { recursive: true });
  const exp = await framesDuring(page, async () => {
    await page.click('#exportBtn');
    await until(async () => (await text(page, '#ovText')).startsWith('Rendu du master… '), 'the render progress', 60000);
    await page.screenshot({ path: path.join(shots, 'busy-export.png') });
  }, () => download);
  assert.ok(exp.overlay.some((t) => /^Rendu du master… \d+ %\|MP3 320 kbps · 44\.1 kHz$/.test(t)), JSON.stringify(exp.overlay));
  assert.ok(exp.overlay.some((t) => t.startsWith('Encodage MP3…')), JSON.stringify(exp.overlay));
  assert.ok(exp.fps >= MIN_FPS, `${exp.fps.toFixed(1)} frames/s over ${exp.seconds.toFixed(1)} s of export`);
  await until(async () => !(await shown(page, '#overlay')), 'the overlay gone after the export');
}, { timeout: 300000 });

deskTest('a second job while one runs is refused on screen, the first one finishes', async ({ page, errors }) => {
  await until(async () => (await text(page, '#fileName')) === 'Long.wav', 'the track found on the engine');
  const first = serve.api('/api/export', { method: 'POST', json: { format: '24' } });
  await until(async () => (await serve.api('/api/texts')).data.job, 'the export job running');
  await page.$eval('#autoBtn', (b) => b.click()); // the overlay takes the pointer: a script's click
  await until(async () => (await text(page, '#status')) === 'Une tâche est déjà en cours', 'the refusal in the status');
  const r = await first;
  assert.equal(r.data.ok, true);
  await serve.api(r.data.download); // take the kept master
  // The browser itself logs the refused request; nothing else may be logged.
  const rest = errors.filter((e) => !/status of 409 \(Conflict\).*\/api\/autolevel/.test(e));
  errors.splice(0, errors.length, ...rest);
}, { timeout: 180000 });

// The engine's failure and cancellation replies, as the page receives them (a failure under serve
// cannot be provoked from outside: the route's reply is stood in for).
deskTest('a failed export reads "Échec de l’export" with a box saying why; a cancelled one only says so', async ({ page, errors }) => {
  await until(async () => (await text(page, '#fileName')).length > 0 && !(await page.isDisabled('#exportBtn')), 'a track on the engine');
  const cases = [
    [{ ok: false, error: 'Mémoire insuffisante pour l’export', status: 'Échec de l’export' }, 'Échec de l’export', 'Mémoire insuffisante pour l’export'],
    [{ ok: false, cancelled: true, status: 'Export annulé' }, 'Export annulé', null],
  ];
  for (const [reply, want, box] of cases) {
    await page.route('**/api/export', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }));
    await page.click('#exportBtn');
    await until(async () => (await text(page, '#status')) === want, want);
    assert.equal(await shown(page, '#overlay'), false);
    assert.equal(await shown(page, '#failBox'), box !== null);
    if (box) {
      assert.equal(await text(page, '#failTitle'), 'Échec de l’export');
      assert.equal(await text(page, '#failText'), box);
      await page.click('#failOk');
      assert.equal(await shown(page, '#failBox'), false);
    }
    await page.unroute('**/api/export');
  }
  // The failure is written to the console as well, and nothing else is.
  const rest = errors.filter((e) => !/console\.error: export Mémoire insuffisante/.test(e));
  assert.equal(errors.length - rest.length, 1);
  errors.splice(0, errors.length, ...rest);
});

deskTest('screenshots: the assistant dialog in the four themes', async ({ page }) => {
  const shots = process.env.SELVO_SCREENSHOTS || outDir('screenshots');
  fs.mkdirSync(shots, { recursive: true });
  await upload(page, trackPath);
  await until(() => shown(page, '#genreChip'), 'the style chip', 30000);
  // The opening splash covers the page for its first 1.8 s: the pictures are of the desk.
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.splash')).visibility === 'hidden');
  for (const theme of ['selvo', 'atelier', 'neon', 'graphite']) {
    await page.click('#settingsBtn');
    await page.click(`#themeList [data-t="${theme}"]`);
    await page.click('#setClose');
    await openAssistant(page);
    await page.screenshot({ path: path.join(shots, `assistant-${theme}.png`) });
    await page.click('#asstCancel');
  }
});

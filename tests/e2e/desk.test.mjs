// The desk end to end: `selvo-cli serve` on the dummy audio driver, the system chromium through
// playwright-core. Every test opens a fresh browser context (empty local storage) and fails on
// any script error the page logs. The tests share one server and run in order: the first sees
// the engine without a track, the upload test loads the track the later ones use.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  FLAGS, field, launchBrowser, newDeskPage, outDir, readFrame, runOnPage, settledField, startServe, tempDir, until,
  writeWav,
} from './harness.mjs';

let serve;
let browser;
let trackPath;
const TRACK_SECONDS = 8;

before(async () => {
  serve = await startServe();
  browser = await launchBrowser();
  trackPath = writeWav(path.join(tempDir('selvo-track-'), 'Essai tonal.wav'), { seconds: TRACK_SECONDS, rate: 44100 });
});

after(async () => {
  await browser?.close();
  if (serve) {
    const code = await serve.stop();
    assert.equal(code, 0, `serve exit status (stderr: ${serve.stderr()})`);
  }
});

async function openDesk({ width = 1920, height = 1080 } = {}) {
  const d = await newDeskPage(browser, { width, height });
  await d.page.goto(serve.url);
  await until(async () => (await d.page.textContent('#status'))?.trim(), 'a status line');
  return d;
}

// A test on a fresh page; the page's script errors fail it.
function deskTest(name, fn, { width, height, timeout = 90000 } = {}) {
  test(name, { timeout }, async () => runOnPage(await openDesk({ width, height }), fn));
}

// A reload aborts the requests under way; the page may log those ("Failed to fetch"): they are
// left out, any other error still counts.
async function reload(page, errors) {
  const n = errors.length;
  await page.reload();
  await until(async () => (await text(page, '#status')).length > 0, 'the status after the reload');
  const rest = errors.splice(n).filter((e) => !/^console\.error: .*Failed to fetch/.test(e));
  errors.push(...rest);
}

const text = async (page, sel) => ((await page.textContent(sel)) ?? '').replace(/\s+/g, ' ').trim();
const post = (route, json) => serve.api(route, { method: 'POST', json });
const settings = async () => (await serve.settings()).settings;

function knob(page, body, label) {
  return page.locator(`${body} .knob`).filter({ has: page.locator('.kl', { hasText: new RegExp(`^${label}$`) }) });
}
async function knobCentre(k) {
  const b = await k.locator('svg').boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}
const settled = (dotted, want, eps) => settledField(serve, dotted, want, eps);

async function loadTrack(page) {
  await page.setInputFiles('#fileIn', trackPath);
  await until(async () => (await text(page, '#status')).includes('kHz'), 'the track status');
}

async function ensureTrack(page) {
  if (!(await readFrame(serve)).hasTrack) await loadTrack(page);
}

// The page holds no copy of the engine's tables: its modules import the engine's schema module,
// and every knob, drawn and turned to its ends and back to its default, sends exactly the
// engine's numbers (a number out of range would be refused with 400 and logged by the page).
deskTest('what the page draws and sends agrees with the engine\'s schema', async ({ page, errors }) => {
  const r = await serve.api('/api/schema');
  assert.equal(r.status, 200);
  const { settings: schema, frame } = r.data;
  const mod = await serve.api('/ui/schema.js');
  assert.equal(mod.status, 200);
  const body = mod.data.toString('utf8');
  assert.deepEqual(JSON.parse(body.slice(body.indexOf('{'), body.lastIndexOf(';'))), r.data, 'the module is the schema');
  assert.deepEqual(FLAGS, frame.flags, 'the harness reads the frame with the same flags');

  await post('/api/reset');
  await reload(page, errors);
  const options = await page.locator('#presetSel option').allTextContents();
  assert.deepEqual(options, ['— Choisir —', ...schema.presets.map((p) => p.name)]);

  // Every number of the record has its knob but a shelf's Q (a shelf has none): all at one end.
  const ends = (which) => {
    const rec = JSON.parse(JSON.stringify(schema.defaults));
    for (const [dotted, range] of Object.entries(schema.ranges)) {
      const v = range[which];
      if (dotted.startsWith('eq.bands.')) {
        const key = dotted.slice('eq.bands.'.length);
        for (const b of rec.eq.bands) if (key !== 'q' || b.type === 'peaking') b[key] = v;
      } else {
        const keys = dotted.split('.');
        const last = keys.pop();
        keys.reduce((o, k) => o[k], rec)[last] = v;
      }
    }
    return rec;
  };
  const knobs = page.locator('.knob');
  const n = await knobs.count();
  const turnAll = async (dy) => {
    for (let i = 0; i < n; i++) {
      const c = await knobCentre(knobs.nth(i));
      await page.mouse.move(c.x, c.y);
      await page.mouse.down();
      await page.mouse.move(c.x, c.y + dy, { steps: 2 });
      await page.mouse.up();
    }
  };
  const engineHas = (want, what) =>
    until(async () => JSON.stringify(await settings()) === JSON.stringify(want), what, 15000).catch(async (e) => {
      assert.deepEqual(await settings(), want, what);
      throw e;
    });
  await turnAll(-300);
  await engineHas(ends(1), 'every knob at the top of its range');
  await turnAll(300);
  await engineHas(ends(0), 'every knob at the bottom of its range');
  for (let i = 0; i < n; i++) {
    const c = await knobCentre(knobs.nth(i));
    await page.mouse.dblclick(c.x, c.y);
  }
  await engineHas(schema.defaults, 'every knob at its default');
});

deskTest('start-up: "Prêt", an empty desk, the frame route answers', async ({ page }) => {
  assert.equal(await page.title(), 'Selvo Master');
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  await until(async () => (await text(page, '#status')) === 'Prêt', '"Prêt" in the status line');
  assert.equal(await text(page, '#fileName'), 'Aucun fichier');
  assert.equal(await text(page, '#srcInfo'), 'Aucune source');
  assert.equal(await text(page, '#time'), '00:00.0 / 00:00.0');
  assert.equal(await text(page, '#mI'), '—');
  assert.ok(await page.isDisabled('#exportBtn'));
  assert.ok(await page.isDisabled('#autoBtn'));
  assert.ok(await page.isVisible('#dropHint'));
  const f = await readFrame(serve);
  assert.equal(f.version, 1);
  assert.equal(f.hasTrack, false);
  assert.equal(f.audioOk, true, 'the dummy driver counts as a working output');
  // Space and Home do nothing without a track.
  await page.keyboard.press('Space');
  await page.keyboard.press('Home');
  assert.equal((await readFrame(serve)).playing, false);
  // Every knob is built: 27 of them.
  assert.equal(await page.locator('.knob').count(), 27);
});

deskTest('upload: name, source readings, status line and waveform; a bad file changes only the status', async ({ page, errors }) => {
  const wave = () => page.evaluate(() => {
    const cv = document.getElementById('waveCv');
    const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let lit = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0 && px[i] + px[i + 1] + px[i + 2] > 90) lit++;
    return lit / (px.length / 4);
  });
  const before = await wave();
  // Nothing moves when a track loads: the panels keep their boxes (the source readings' three
  // lines have their room from the start).
  const panelBoxes = () => page.evaluate(() => [...document.querySelectorAll('.panel')].map((e) => {
    const r = e.getBoundingClientRect();
    return `${e.id || e.className}: ${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}×${Math.round(r.height)}`;
  }));
  const boxesEmpty = await panelBoxes();
  await loadTrack(page);
  await page.waitForTimeout(300);
  assert.deepEqual(await panelBoxes(), boxesEmpty, 'the panels moved when the track loaded');
  assert.equal(await text(page, '#status'), '44.1 kHz · stéréo · 00:08.0');
  assert.equal(await text(page, '#fileName'), 'Essai tonal.wav');
  const src = (await page.innerText('#srcInfo')).split('\n').map((l) => l.trim()).filter(Boolean);
  assert.equal(src.length, 3, `source box: ${src}`);
  assert.equal(src[0], 'Source');
  assert.match(src[1], /^-?\d+\.\d LUFS$/);
  assert.match(src[2], /^-?\d+\.\d dBFS peak$/);
  await until(async () => (await text(page, '#time')) === '00:00.0 / 00:08.0', 'the duration in the time display');
  assert.ok(!(await page.isVisible('#dropHint')), 'the drop hint is hidden once a track is loaded');
  assert.ok(!(await page.isDisabled('#exportBtn')));
  const lit = await until(async () => {
    const v = await wave();
    return v > before + 0.05 ? v : null;
  }, 'the waveform drawn');
  assert.ok(lit > 0.05, `waveform covers ${lit}`);
  const track = (await serve.api('/api/track')).data;
  assert.equal(track.fileName, 'Essai tonal');
  assert.ok(Math.abs(track.duration - TRACK_SECONDS) < 1e-6);
  assert.ok(Array.isArray(track.wavePeaks) || typeof track.wavePeaks === 'object', 'wavePeaks comes with the track');

  // Bytes that are no audio: the status says so, the loaded track stays. The refusal may be
  // logged on the console (the failed request, the decoder's message), but no exception.
  const logged = errors.length;
  const bad = path.join(tempDir('selvo-bad-'), 'pas du son.wav');
  fs.writeFileSync(bad, Buffer.from('RIFF\0\0\0\0WAVEjunkjunkjunk'));
  await page.setInputFiles('#fileIn', bad);
  await until(async () => (await text(page, '#status')) === 'Format non pris en charge', '"Format non pris en charge"');
  assert.equal(await text(page, '#fileName'), 'Essai tonal.wav');
  assert.equal((await serve.api('/api/track')).data.fileName, 'Essai tonal');
  assert.ok(!(await page.getAttribute('#overlay', 'class')).split(' ').includes('show'), 'the busy overlay is hidden after a failure');
  for (const e of errors.splice(logged)) assert.ok(e.startsWith('console.error'), e);
});

deskTest('play moves the time display and the meters; pause stops them', async ({ page }) => {
  await ensureTrack(page);
  await post('/api/transport', { op: 'home' });
  const meterInk = () => page.evaluate(() => {
    const cv = document.getElementById('meterCv');
    const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let s = 0;
    for (let i = 0; i < px.length; i += 4) s += px[i] + px[i + 1] + px[i + 2];
    return s;
  });
  const inkStopped = await meterInk();
  await page.click('#playBtn');
  await until(async () => (await readFrame(serve)).playing, 'the engine playing');
  const t1 = await until(async () => {
    const t = await text(page, '#time');
    return t.startsWith('00:00.0') ? null : t;
  }, 'the time display moving');
  assert.match(t1, /^00:0\d\.\d \/ 00:08\.0$/);
  await until(async () => /^-?\d+\.\d$/.test(await text(page, '#mM')), 'the momentary loudness readout');
  await until(async () => /^-?\d+\.\d$/.test(await text(page, '#mI')), 'the integrated loudness figure');
  await until(async () => (await meterInk()) !== inkStopped, 'the meter canvas redrawn');
  const grOrCorr = await page.evaluate(() => getComputedStyle(document.getElementById('corrI')).left);
  assert.ok(grOrCorr, 'the correlation marker is placed');
  await page.click('#playBtn');
  await until(async () => !(await readFrame(serve)).playing, 'the engine paused');
  await new Promise((r) => setTimeout(r, 300)); // the page's last frame request may predate the pause
  const t2 = await text(page, '#time');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await text(page, '#time'), t2, 'the time display holds while paused');
});

deskTest('knobs: a drag, a wheel notch (with Shift too) and a double-click reach the engine', async ({ page, errors }) => {
  await post('/api/reset');
  await reload(page, errors);

  // "Seuil": -40…0 dB, -14 dB; 22 px up is a tenth of the range: -10 dB.
  const thr = knob(page, '#compBody', 'Seuil');
  let c = await knobCentre(thr);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x, c.y - 11, { steps: 4 });
  assert.ok(await thr.evaluate((el) => el.classList.contains('active')), 'the knob shows it is dragged');
  await page.mouse.move(c.x, c.y - 22, { steps: 4 });
  await page.mouse.up();
  assert.equal(await thr.locator('.kv').textContent(), '-10.0 dB');
  await settled('comp.thr', -10, 1e-6);
  assert.ok(!(await thr.evaluate((el) => el.classList.contains('active'))));

  // "Gain entrée": -12…12 dB, step 0.1; a notch away from the user adds 2.5 % (0.6 dB), with
  // Shift 0.4 % (0.096 dB, rounded to 0.1).
  const inp = knob(page, '#ioBody', 'Gain entrée');
  c = await knobCentre(inp);
  await page.mouse.move(c.x, c.y);
  await page.mouse.wheel(0, -100);
  await settled('input', 0.6, 1e-9);
  assert.equal(await inp.locator('.kv').textContent(), '+0.6 dB');
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Shift');
  await settled('input', 0.7, 1e-9);
  await page.mouse.wheel(0, 100);
  await settled('input', 0.1, 1e-9);
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'the wheel does not scroll the page');

  // Double-click restores the default, whatever the value.
  await page.mouse.dblclick(c.x, c.y);
  await settled('input', 0, 1e-9);
  assert.equal(await inp.locator('.kv').textContent(), '0.0 dB');

  // A long drag sends a stream of edits: the engine ends on the last one.
  const drive = knob(page, '#satBody', 'Drive');
  c = await knobCentre(drive);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x, c.y + 300, { steps: 40 });
  await page.mouse.up();
  await settled('sat.drive', 0, 1e-9);
  assert.equal(await drive.locator('.kv').textContent(), '0 %');
});

deskTest('a preset redraws the knobs and the selector goes back to "— Choisir —"', async ({ page, errors }) => {
  await post('/api/reset');
  await reload(page, errors);
  const sel = page.locator('#presetSel');
  const options = await sel.locator('option').allTextContents();
  assert.equal(options[0], '— Choisir —');
  assert.ok(options.length > 2, `preset list: ${options}`);
  const before = await page.locator('.knob .kv').allTextContents();
  let changedSome = false;
  for (const name of options.slice(1)) {
    await sel.selectOption({ label: name });
    await until(async () => (await text(page, '#status')) === `Preset : ${name}`, `"Preset : ${name}"`);
    assert.equal(await sel.evaluate((s) => s.options[s.selectedIndex].text), '— Choisir —');
    const s = await until(async () => {
      const rec = await settings();
      const shown = await knob(page, '#compBody', 'Seuil').locator('.kv').textContent();
      return shown === `${rec.comp.thr.toFixed(1)} dB` ? rec : null;
    }, `the "Seuil" knob showing the preset ${name}`);
    assert.equal(await knob(page, '#limBody', 'Plafond').locator('.kv').textContent(), `${s.lim.ceiling.toFixed(1)} dBTP`);
    assert.equal(await knob(page, '#widthBody', 'Largeur').locator('.kv').textContent(), `${Math.round(s.width.w)} %`);
    const now = await page.locator('.knob .kv').allTextContents();
    if (now.join('|') !== before.join('|')) changedSome = true;
  }
  assert.ok(changedSome, 'no preset changed any knob');
});

deskTest('a module switch dims its panel, keeps its knobs working and reaches the engine', async ({ page, errors }) => {
  await post('/api/reset');
  await reload(page, errors);
  // Saturation on (the reset's value), then off: dimmed, knobs still reach the record.
  await post('/api/settings', { sat: { on: true } });
  await reload(page, errors);
  const pw = page.locator('.pw[data-mod="sat"]');
  const isOff = async () => (await page.getAttribute('#mod-sat', 'class')).split(' ').includes('off');
  await until(async () => (await pw.evaluate((el) => el.classList.contains('on'))) && !(await isOff()), 'the switch on');
  await pw.click();
  await until(isOff, '#mod-sat.off');
  assert.ok(!(await pw.evaluate((el) => el.classList.contains('on'))));
  // The page shows the switch at once and sends the edit after: wait for the engine to have it.
  await until(async () => (await settings()).sat.on === false, 'sat.on false in the engine');
  await until(async () => {
    const o = Number(await page.evaluate(() => getComputedStyle(document.querySelector('#mod-sat .body')).opacity));
    return Math.abs(o - 0.38) < 0.01;
  }, 'the body at 38 % opacity');
  const mix0 = (await settings()).sat.mix;
  const c = await knobCentre(knob(page, '#satBody', 'Mix'));
  await page.mouse.move(c.x, c.y);
  await page.mouse.wheel(0, -100);
  await settled('sat.mix', mix0 + 2.5, 1e-9);
  await pw.click();
  await until(async () => !(await isOff()), '#mod-sat back on');
  await until(async () => (await settings()).sat.on === true, 'sat.on true in the engine');
  const s = await settings();
  assert.equal(s.sat.on, true);
  assert.equal(s.sat.mix, mix0 + 2.5);
});

deskTest('A/B and equal-volume buttons take their texts from the engine', async ({ page }) => {
  await ensureTrack(page);
  const ab = page.locator('#abBtn');
  assert.equal(await text(page, '#abBtn'), 'A/B · Original');
  await ab.click();
  await until(async () => (await text(page, '#abBtn')) === 'A/B · ORIGINAL', '"A/B · ORIGINAL"');
  await until(() => ab.evaluate((el) => el.classList.contains('on')), '#abBtn.on');
  assert.equal((await readFrame(serve)).bypass, true);
  assert.equal((await serve.api('/api/texts')).data.abText, 'A/B · ORIGINAL');
  await ab.click();
  await until(async () => (await text(page, '#abBtn')) === 'A/B · Original', '"A/B · Original"');
  assert.equal((await readFrame(serve)).bypass, false);

  const match = page.locator('#matchBtn');
  assert.equal(await text(page, '#matchBtn'), 'Volume égal');
  await page.click('#playBtn');
  await match.click();
  await until(async () => (await readFrame(serve)).matchOn, 'equal volume on in the engine');
  // The page lights the button from its own next frame, which can come a moment after ours.
  await until(() => match.evaluate((el) => el.classList.contains('on')), '#matchBtn.on');
  const shown = await until(async () => {
    const t = await text(page, '#matchBtn');
    return /^Volume égal · [−+]?\d+\.\d dB$/u.test(t) ? t : null;
  }, 'the measured difference on the equal-volume button', 15000);
  const texts = (await serve.api('/api/texts')).data;
  assert.match(texts.matchText, /^Volume égal · /u);
  assert.match(shown, /^Volume égal · /u);
  await match.click();
  await until(async () => !(await readFrame(serve)).matchOn, 'equal volume off');
  await until(async () => (await text(page, '#matchBtn')) === 'Volume égal', '"Volume égal"');
  await post('/api/transport', { op: 'pause' });
});

deskTest('keyboard shortcuts, and a focused selector keeps its own keys', async ({ page }) => {
  await ensureTrack(page);
  await post('/api/transport', { op: 'pause' });
  await post('/api/transport', { op: 'home' });
  const f = () => readFrame(serve);
  await page.locator('#mI').click();

  await page.keyboard.press('Space');
  await until(async () => (await f()).playing, 'Space plays');
  await page.keyboard.press('Space');
  await until(async () => !(await f()).playing, 'Space pauses');

  // With the play button focused, Space toggles once (its click is suppressed).
  await page.click('#playBtn');
  await until(async () => (await f()).playing, 'playing after the click');
  await page.keyboard.press('Space');
  await until(async () => !(await f()).playing, 'Space pauses with the button focused');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal((await f()).playing, false, 'Space did not also press the focused button');

  // The page reads the state it toggles or moves from from its latest frame: each key waits
  // until the screen shows the previous one's result, as a person would.
  const shows = (sel, prefix) => until(async () => (await text(page, sel)).startsWith(prefix), `${sel} "${prefix}…"`);
  // The button is lit from the page's own frame, the one its next toggle starts from.
  const lit = (sel, on) => until(
    () => page.locator(sel).evaluate((el, want) => el.classList.contains('on') === want, on), `${sel} lit: ${on}`);
  await page.keyboard.press('b');
  await until(async () => (await f()).bypass, '"b" switches to the source');
  await shows('#abBtn', 'A/B · ORIGINAL');
  await lit('#abBtn', true);
  await page.keyboard.press('Shift+B');
  await until(async () => !(await f()).bypass, '"B" switches back');
  await shows('#abBtn', 'A/B · Original');

  await post('/api/transport', { op: 'seek', t: 3 });
  await shows('#time', '00:03.0');
  await page.keyboard.press('ArrowLeft');
  await until(async () => (await f()).pos < 0.02, 'ArrowLeft stops at 0 s');
  await shows('#time', '00:00.0');
  await page.keyboard.press('ArrowRight');
  await until(async () => Math.abs((await f()).pos - 5) < 0.02, 'ArrowRight: 5 s');
  await shows('#time', '00:05.0');
  await page.keyboard.press('ArrowRight');
  await until(async () => (await f()).pos > TRACK_SECONDS - 0.05, 'ArrowRight stops at the end');
  await shows('#time', '00:08.0');
  await page.keyboard.press('Home');
  await until(async () => (await f()).pos < 0.02, 'Home: 0 s');
  await shows('#time', '00:00.0');

  // A focused selector: Space and the arrows are its own; Escape still closes the dialog.
  const target = page.locator('#targetSel');
  await target.focus();
  const v0 = await target.inputValue();
  await page.keyboard.press('Space');
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  await new Promise((r) => setTimeout(r, 300));
  const now = await f();
  assert.equal(now.playing, false, 'Space on the selector does not play');
  assert.ok(now.pos < 0.02, 'the arrow on the selector does not seek');
  assert.notEqual(await target.inputValue(), v0, 'the arrow moved the selector');

  await page.click('#settingsBtn');
  await until(async () => (await page.getAttribute('#settings', 'class')).split(' ').includes('show'), 'the settings dialog');
  await target.focus();
  await page.keyboard.press('Escape');
  await until(async () => !(await page.getAttribute('#settings', 'class')).split(' ').includes('show'), 'Escape closes it');
});

deskTest('theme, text size and loudness target survive a reload', async ({ page, errors }) => {
  // First run: theme "Selvo", comfortable size.
  assert.equal(await page.getAttribute('html', 'data-theme'), 'selvo');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('comfy')));
  assert.equal(await page.inputValue('#targetSel'), '-14');

  await page.click('#settingsBtn');
  await page.click('#themeList [data-t="neon"]');
  await page.click('#segFs [data-v="compact"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'neon');
  await page.click('#setClose');
  await page.selectOption('#targetSel', '-9');
  await reload(page, errors);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'neon');
  assert.ok(!(await page.evaluate(() => document.documentElement.classList.contains('comfy'))));
  assert.equal(await page.inputValue('#targetSel'), '-9');
  const ui = JSON.parse(await page.evaluate(() => localStorage.getItem('selvo-ui')));
  assert.equal(ui.theme, 'neon');
  assert.equal(ui.fs, 'compact');
  await page.click('#settingsBtn');
  assert.ok(await page.locator('#themeList [data-t="neon"]').evaluate((el) => el.classList.contains('on')));
  assert.ok(await page.locator('#segFs [data-v="compact"]').evaluate((el) => el.classList.contains('on')));
});

deskTest('the top bar: icon-only open button below 1900 px, two clean lines below 1660 / 1770 px', async ({ page, errors }) => {
  const box = async (sel) => page.locator(sel).boundingBox();
  const lineOf = async (sels) => Promise.all(sels.map(async (s) => Math.round((await box(s)).y)));
  const first = ['#openBtn', '#playBtn', '#time', '#abBtn', '#matchBtn'];
  const second = ['#asstBtn', '#presetSel', '#bitSel', '#exportBtn', '#settingsBtn'];
  const setSize = async (fs) => {
    await page.evaluate((v) => localStorage.setItem('selvo-ui', JSON.stringify({ fs: v })), fs);
    await reload(page, errors);
    await page.waitForSelector('#presetSel option', { state: 'attached' });
  };
  const cases = [
    // size, width, open button shows its text, "Preset" label shown, one line, widest selector
    ['compact', 1900, true, true, true, Infinity],
    ['compact', 1899, false, false, true, 120],
    ['compact', 1660, false, false, true, 120],
    ['compact', 1659, false, false, false, 120],
    ['comfy', 1900, true, false, true, 150],
    ['comfy', 1899, false, false, true, 150],
    ['comfy', 1770, false, false, true, 150],
    ['comfy', 1769, false, false, false, 150],
  ];
  let current = null;
  for (const [fs, width, openText, presetLabel, oneLine, selMax] of cases) {
    const where = `${fs} at ${width} px`;
    if (fs !== current) {
      await setSize(fs);
      current = fs;
    }
    await page.setViewportSize({ width, height: 1080 });
    await page.waitForTimeout(50);
    const open = await box('#openBtn');
    if (openText) assert.ok(open.width > 50, `${where}: open button ${open.width} px wide`);
    else assert.ok(open.width <= 34, `${where}: open button ${open.width} px wide, expected the icon alone`);
    assert.equal(await page.locator('.top .lbl').first().isVisible(), presetLabel, `${where}: "Preset" label`);
    for (const s of ['#presetSel', '#bitSel']) {
      const w = (await box(s)).width;
      assert.ok(w <= selMax + 0.5, `${where}: ${s} is ${w} px wide`);
    }
    const a = await lineOf(first);
    const b = await lineOf(second);
    const top = await box('.top');
    assert.ok(a.every((y) => Math.abs(y - a[0]) <= 4), `${where}: first line ${a}`);
    assert.ok(b.every((y) => Math.abs(y - b[0]) <= 4), `${where}: second group ${b}`);
    if (oneLine) {
      assert.ok(Math.abs(a[0] - b[0]) <= 4, `${where}: expected one line, got ${a[0]} and ${b[0]}`);
      assert.ok(top.height < 60, `${where}: bar ${top.height} px high`);
    } else {
      assert.ok(b[0] > a[0] + 20, `${where}: expected two lines, got ${a[0]} and ${b[0]}`);
      // The second line starts with the style chip once the track has been analysed.
      const lead = (await page.isVisible('#genreChip')) ? '#genreChip' : '#asstBtn';
      const left = (await box(lead)).x - top.x;
      assert.ok(left < 40, `${where}: the second line starts at the left (${left} px)`);
    }
    const right = (await box('#settingsBtn')).x + (await box('#settingsBtn')).width;
    assert.ok(right <= top.x + top.width + 0.5, `${where}: the gear button is cut (${right} > ${top.x + top.width})`);
  }
  // Below 1180 x 760 the page keeps that size and scrolls.
  await page.setViewportSize({ width: 1000, height: 600 });
  const size = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
  assert.ok(size[0] >= 1180 && size[1] >= 760, `page ${size} at 1000 x 600`);
}, { timeout: 120000 });

// Applies a theme and a text size from the settings dialog.
async function pickLook(page, theme, size) {
  await page.click('#settingsBtn');
  await page.click(`#themeList [data-t="${theme}"]`);
  await page.click(`#segFs [data-v="${size}"]`);
  await page.click('#setClose');
}

// The smallest window and the restored one hold the whole desk without scrolling, in both text
// sizes and every theme: each panel lies inside the window, each control inside its panel; the
// meters and the EQ canvas give up height, the controls do not.
deskTest('fits: 1180 × 760, 1440 × 900 and 1920 × 1080, every panel and control visible without scrolling', async ({ page }) => {
  await ensureTrack(page);
  await page.waitForTimeout(2000); // the splash
  for (const [width, height] of [[1180, 760], [1440, 900], [1920, 1080]]) {
    for (const size of ['compact', 'comfy']) {
      for (const theme of ['selvo', 'atelier', 'neon', 'graphite']) {
        await page.setViewportSize({ width, height });
        await pickLook(page, theme, size);
        await page.waitForTimeout(100);
        const where = `${width} × ${height} ${theme} ${size}`;
        const r = await page.evaluate(() => {
          const box = (e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, r: b.right, b: b.bottom, h: b.height, w: b.width }; };
          const out = { scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight], bad: [] };
          const panels = [...document.querySelectorAll('.top, .panel')];
          out.panels = panels.map((p) => ({ id: p.id || p.className, ...box(p) }));
          for (const p of panels) {
            const pb = box(p);
            for (const c of p.querySelectorAll('.knob, button, select, .pw, .big, .cell, .corr, .srcinfo, h2')) {
              if (c.offsetParent === null) continue; // not shown (hidden by a breakpoint)
              const cb = box(c);
              if (cb.w === 0) continue;
              if (cb.x < pb.x - 0.5 || cb.r > pb.r + 0.5 || cb.y < pb.y - 0.5 || cb.b > pb.b + 0.5)
                out.bad.push(`${c.id || c.className || c.tagName} in ${p.id || p.className}: ${Math.round(cb.y)}..${Math.round(cb.b)} not in ${Math.round(pb.y)}..${Math.round(pb.b)}`);
            }
          }
          // a header's sub-text shows whole or ends in a readable part and an ellipsis
          for (const sub of document.querySelectorAll('.panel > header .sub')) {
            if (sub.offsetParent !== null && sub.scrollWidth > sub.clientWidth && sub.clientWidth < 30)
              out.bad.push(`"${sub.textContent}" cut to ${sub.clientWidth} px`);
          }
          const chip = document.getElementById('genreChip');
          if (chip.offsetParent !== null && chip.scrollWidth > chip.clientWidth) out.bad.push(`style chip cut: ${chip.textContent}`);
          out.meter = box(document.getElementById('meterCv')).h;
          out.eq = box(document.getElementById('eqCv')).h;
          return out;
        });
        assert.ok(r.scroll[0] <= width && r.scroll[1] <= height, `${where}: page ${r.scroll}`);
        for (const p of r.panels)
          assert.ok(p.x >= 0 && p.y >= 0 && p.r <= width + 0.5 && p.b <= height + 0.5, `${where}: ${p.id} at ${JSON.stringify(p)}`);
        assert.deepEqual(r.bad, [], `${where}: controls cut`);
        assert.ok(r.meter >= 50, `${where}: meter ${r.meter} px`);
        assert.ok(r.eq >= 100, `${where}: EQ canvas ${r.eq} px`);
        if (height >= 900) assert.ok(r.meter >= 150, `${where}: meter ${r.meter} px at the restored size`);
      }
    }
  }
}, { timeout: 300000 });

deskTest('screenshots: four themes in both text sizes at three window sizes with a track playing', async ({ page }) => {
  await ensureTrack(page);
  await post('/api/transport', { op: 'loop', on: true }); // keeps playing through every shot
  await post('/api/transport', { op: 'play' });
  const dir = process.env.SELVO_SCREENSHOTS || outDir('screenshots');
  fs.mkdirSync(dir, { recursive: true });
  await page.waitForTimeout(2000); // the splash is gone after 1.8 s
  const shots = [];
  // the smallest window, the restored one and a full HD screen
  for (const [width, height] of [[1180, 760], [1440, 900], [1920, 1080]]) {
    for (const theme of ['selvo', 'atelier', 'neon', 'graphite']) {
      for (const size of ['compact', 'comfy']) shots.push([width, height, theme, size]);
    }
  }
  for (const [width, height, theme, size] of shots) {
    await page.setViewportSize({ width, height });
    await pickLook(page, theme, size);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(dir, `desk-${theme}-${size}-${width}.png`) });
  }
  assert.ok((await readFrame(serve)).playing, 'still playing');
  await post('/api/transport', { op: 'pause' });
  await post('/api/transport', { op: 'loop', on: false });
}, { timeout: 400000 });

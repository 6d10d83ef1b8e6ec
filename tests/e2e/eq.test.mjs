// The EQ editor end to end: `selvo-cli serve` on the dummy audio driver, the system chromium
// through playwright-core. Handles are dragged, wheeled and double-clicked on the canvas and the
// result read back through GET /api/settings; the greying is read from the canvas's pixels.
// The tests share one server and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, newDeskPage, outDir, readFrame, runOnPage, settledField, startServe, tempDir, until, writeWav,
} from './harness.mjs';

let serve;
let browser;
let trackPath;

const BAND_COLORS = ['#ff7a59', '#f5c84c', '#5fd38d', '#4fb3ff', '#b388ff'];
const GREY = '#555b66';

before(async () => {
  serve = await startServe();
  browser = await launchBrowser();
  trackPath = writeWav(path.join(tempDir('selvo-track-'), 'Essai EQ.wav'), { seconds: 6, rate: 44100 });
});

after(async () => {
  await browser?.close();
  if (serve) {
    const code = await serve.stop();
    assert.equal(code, 0, `serve exit status (stderr: ${serve.stderr()})`);
  }
});

const text = async (page, sel) => ((await page.textContent(sel)) ?? '').replace(/\s+/g, ' ').trim();
const post = (route, json) => serve.api(route, { method: 'POST', json });
const settings = async () => (await serve.settings()).settings;

// A test on a fresh page, once the splash is gone; the page's script errors fail it.
function eqTest(name, fn, { timeout = 90000 } = {}) {
  test(name, { timeout }, async () => {
    await post('/api/reset');
    const d = await newDeskPage(browser, { width: 1920, height: 1080 });
    await runOnPage(d, async () => {
      await d.page.goto(serve.url);
      const status = () => text(d.page, '#status');
      await until(async () => (await status()) === 'Prêt' || (await status()).includes('kHz'), 'the status line');
      await d.page.waitForTimeout(1900);
      await fn(d);
    });
  });
}

const settled = (dotted, want, eps) => settledField(serve, dotted, want, eps);

// The canvas's box and a band's handle centre in page coordinates (the view's own mapping).
async function canvasBox(page) {
  return page.locator('#eqCv').boundingBox();
}
function handleAt(box, band) {
  return {
    x: box.x + (box.width * Math.log(band.f / 20)) / Math.log(1000),
    y: box.y + box.height * (0.5 - band.g / 36),
  };
}
async function handle(page, i) {
  return handleAt(await canvasBox(page), (await settings()).eq.bands[i]);
}

// The colour of the canvas at page point (x, y), as #rrggbb.
async function pixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const cv = document.getElementById('eqCv');
    const r = cv.getBoundingClientRect();
    const k = cv.width / r.width;
    const d = cv.getContext('2d').getImageData(Math.floor((px - r.left) * k), Math.floor((py - r.top) * k), 1, 1).data;
    return '#' + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
  }, [x, y]);
}
// The colour inside a selected handle's disc, beside its number.
async function selectedHandleColour(page, i) {
  const h = await handle(page, i);
  return pixel(page, h.x + 5.5, h.y);
}
async function waitColour(page, i, want, what) {
  let seen = '';
  await until(async () => (seen = await selectedHandleColour(page, i)) === want, `${what}: handle ${i + 1} in ${want}`, 5000)
    .catch((e) => {
      throw new Error(`${e.message}, drawn ${seen}`);
    });
}

// Waits until the page's knobs of band `i` show `value` (after an edit made outside the page).
async function pageShows(page, i, value) {
  const kv = page.locator(`#bands .band[data-band="${i}"] .kv`);
  await until(async () => (await kv.allTextContents()).includes(value), `band ${i + 1} showing ${value}`);
}

eqTest('drag: a handle stops at ±15 dB and 20 Hz … 20 kHz; the drawn curve is the engine\'s', async ({ page }) => {
  const eqReplies = [];
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname === '/api/eq') eqReplies.push(await r.json().catch(() => null));
  });
  const box = await canvasBox(page);
  const vp = page.viewportSize();
  const start = await handle(page, 2);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  const moves = [
    // where the pointer goes (clamped to the viewport, always past the canvas's edge), field, value
    [box.x + box.width / 2, Math.max(1, box.y - 150), 'eq.bands.2.g', 15],
    [box.x + box.width / 2, Math.min(vp.height - 1, box.y + box.height + 150), 'eq.bands.2.g', -15],
    [Math.max(1, box.x - 150), box.y + box.height / 2, 'eq.bands.2.f', 20],
    [Math.min(vp.width - 1, box.x + box.width + 150), box.y + box.height / 4, 'eq.bands.2.f', 20000],
  ];
  for (const [x, y, dotted, want] of moves) {
    assert.ok(x < box.x || x > box.x + box.width || y < box.y || y > box.y + box.height, `(${x}, ${y}) is off the canvas`);
    await page.mouse.move(x, y, { steps: 4 });
    await settled(dotted, want);
  }
  await page.mouse.up();
  const s = await settings();
  assert.equal(s.eq.bands[2].f, 20000);
  assert.equal(s.eq.bands[2].g, 9); // a quarter down from the top: (0.5 − 0.25) × 36
  assert.equal(s.eq.bands[2].q, 1);
  // The readout follows the selected band, and the curve drawn comes from the engine for the
  // final settings.
  const { rev } = await serve.settings();
  await until(() => eqReplies.some((r) => r && r.rev === rev), 'the engine\'s curve for the final revision');
  const mine = (await serve.api('/api/eq')).data;
  assert.equal(mine.rev, rev);
  assert.ok(Math.abs(mine.bands[2][359] - 9) < 0.2, `band 3 at 20 kHz: ${mine.bands[2][359]} dB`);
});

eqTest('wheel: Q of a bell, never a shelf; over empty space the selected bell', async ({ page }) => {
  const bell = await handle(page, 1);
  await page.mouse.move(bell.x, bell.y);
  await page.mouse.wheel(0, -100);
  await settled('eq.bands.1.q', 1.1, 1e-9);
  await page.mouse.wheel(0, -100);
  await settled('eq.bands.1.q', 1.21, 1e-9);
  await page.mouse.wheel(0, 100);
  await settled('eq.bands.1.q', 1.1, 1e-9);
  // The wheel selected the bell.
  assert.ok(await page.locator('#bands .band[data-band="1"]').evaluate((el) => el.classList.contains('picked')));

  const shelf = await handle(page, 0);
  const before = await serve.settings();
  await page.mouse.move(shelf.x, shelf.y);
  await page.mouse.wheel(0, -100);
  const high = await handle(page, 4);
  await page.mouse.move(high.x, high.y);
  await page.mouse.wheel(0, 100);
  await page.waitForTimeout(400);
  const now = await serve.settings();
  assert.equal(now.rev, before.rev, 'a wheel over a shelf sends nothing');
  assert.equal(now.settings.eq.bands[0].q, 0.7);
  assert.equal(now.settings.eq.bands[4].q, 0.7);

  // Empty space: the selected bell (band 2) takes it.
  const box = await canvasBox(page);
  await page.mouse.move(box.x + box.width * 0.97, box.y + box.height * 0.1);
  await page.mouse.wheel(0, 100);
  await settled('eq.bands.1.q', 1, 1e-9);
});

eqTest('double-click: the band takes its factory frequency and Q, gain 0', async ({ page }) => {
  await post('/api/settings', { eq: { bands: [{}, {}, {}, { f: 7000, g: 6, q: 3 }] } });
  await pageShows(page, 3, '7.00k Hz');
  const h = await handle(page, 3);
  await page.mouse.dblclick(h.x, h.y);
  await settled('eq.bands.3.f', 4500);
  const b = (await settings()).eq.bands[3];
  assert.deepEqual(b, { type: 'peaking', f: 4500, g: 0, q: 1 });
  // The knobs show it too.
  const freq = page.locator('#bands .band[data-band="3"] .knob').first();
  assert.match(await text(freq, '.kv'), /4\.50k/);
});

eqTest('EQ off and A/B grey the curve and the handles; screenshots', async ({ page }) => {
  await page.setInputFiles('#fileIn', trackPath);
  await until(async () => (await text(page, '#status')).includes('kHz'), 'the track status');
  await post('/api/transport', { op: 'loop', on: true });
  await post('/api/transport', { op: 'play' });
  await post('/api/settings', { eq: { hpf: 35, bands: [{ g: 3 }, { g: -2.5 }, { f: 1500, g: 4.5, q: 1.4 }, {}, { g: 2 }] } });
  await pageShows(page, 2, '+4.5 dB');
  const h = await handle(page, 2);
  await page.mouse.click(h.x, h.y); // selects band 3
  await waitColour(page, 2, BAND_COLORS[2], 'selected');
  const dir = process.env.SELVO_SCREENSHOTS || outDir('screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const panel = page.locator('#eqCv');
  await page.waitForTimeout(500);
  await panel.screenshot({ path: path.join(dir, 'eq-selected.png') });

  await page.click('.pw[data-mod="eq"]');
  await until(async () => (await settings()).eq.on === false, 'eq.on false');
  await waitColour(page, 2, GREY, 'EQ off');
  // Flat at 0 dB: the curve's grey line crosses the middle where no handle is.
  const box = await canvasBox(page);
  const y0 = box.y + box.height / 2;
  const flatAt = box.x + box.width * 0.62;
  assert.equal((await serve.api('/api/eq')).data.total.every((v) => v === 0), true);
  await page.waitForTimeout(300);
  await panel.screenshot({ path: path.join(dir, 'eq-off.png') });
  const mid = await page.evaluate(([x, y]) => {
    const cv = document.getElementById('eqCv');
    const r = cv.getBoundingClientRect();
    const k = cv.width / r.width;
    const d = cv.getContext('2d').getImageData(Math.floor((x - r.left) * k), Math.floor((y - r.top) * k) - 1, 1, 3).data;
    return [0, 4, 8].map((i) => d[i] + d[i + 1] + d[i + 2]);
  }, [flatAt, y0]);
  assert.ok(Math.max(...mid) > 150, `a grey line on 0 dB (${mid})`);

  await page.click('.pw[data-mod="eq"]');
  await waitColour(page, 2, BAND_COLORS[2], 'EQ on again');
  await page.click('#abBtn');
  await until(async () => (await readFrame(serve)).bypass, 'A/B on');
  await waitColour(page, 2, GREY, 'A/B');
  await page.waitForTimeout(300);
  await panel.screenshot({ path: path.join(dir, 'eq-ab.png') });
  await page.click('#abBtn');
  await waitColour(page, 2, BAND_COLORS[2], 'A/B off');
  await post('/api/transport', { op: 'pause' });
  await post('/api/transport', { op: 'loop', on: false });
}, { timeout: 120000 });

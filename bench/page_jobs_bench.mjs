// The desk's page in headless chromium while the engine works on a long job, against
// `selvo-cli serve` on the dummy audio driver, with a four-minute track playing:
//   - display frames per second and frame-route replies per second (fresh frames drawn) while
//     auto-level runs from its button and while each export format runs (goal: at least 30),
//     and for reference over 10 s without a job;
//   - the whole journey on screen: upload → analysis and chip → assistant → apply with
//     auto-level → export MP3 downloaded, wall time of each step.
// Usage: SELVO_CLI=build/src/cli/selvo-cli node bench/page_jobs_bench.mjs [track seconds]   (default 240)
import { launchBrowser, startServe, tempDir, until, writeWav } from '../tests/e2e/harness.mjs';
import path from 'node:path';

const trackSeconds = Number(process.argv[2] || 240);

// Installed before the document's scripts: the time of every display frame and of every frame
// route reply.
const INSTRUMENT = () => {
  const raf = window.requestAnimationFrame.bind(window);
  const b = (window.__bench = { stamps: [], replies: [] });
  window.requestAnimationFrame = (cb) => raf((t) => { b.stamps.push(t); cb(t); });
  const f = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const r = await f(input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (url.startsWith('/api/frame')) b.replies.push(performance.now());
    return r;
  };
};

const serve = await startServe();
const browser = await launchBrowser();
const text = async (page, sel) => ((await page.textContent(sel)) ?? '').trim();
const LEVEL = /Auto-niveau : -?\d+\.\d LUFS mesuré/;

try {
  const ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 }, acceptDownloads: true });
  await ctx.addInitScript(INSTRUMENT);
  const page = await ctx.newPage();
  await page.goto(serve.url);
  await until(async () => (await text(page, '#status')) === 'Prêt', '"Prêt"', 20000);
  const track = writeWav(path.join(tempDir('selvo-bench-'), 'Journey.wav'), { seconds: trackSeconds, rate: 44100 });

  // The journey, timed step by step from the page.
  const steps = [];
  let t = Date.now();
  const step = (name) => {
    const now = Date.now();
    steps.push([name, (now - t) / 1000]);
    t = now;
  };
  await page.setInputFiles('#fileIn', track);
  await until(async () => (await text(page, '#status')).includes('kHz'), 'the track', 120000);
  step('upload and decode');
  await until(() => page.$eval('#genreChip', (e) => e.classList.contains('show')), 'the chip', 120000);
  step('analysis (style chip)');
  await page.click('#asstBtn');
  await until(async () => !(await page.isDisabled('#asstApply')), 'the plan', 30000);
  step('assistant open with its plan');
  await page.click('#asstApply');
  await until(async () => (await text(page, '#status')).startsWith('✦ '), 'the applied plan', 300000);
  step('apply with auto-level');
  await page.selectOption('#bitSel', 'mp3');
  let dl = page.waitForEvent('download', { timeout: 300000 });
  await page.click('#exportBtn');
  await (await dl).path();
  step('export MP3 and download');
  const journey = steps.reduce((s, [, x]) => s + x, 0);

  // Frames while jobs run, with the track playing.
  await page.click('#playBtn');
  await page.waitForTimeout(1000);
  const during = async (name, start, done) => {
    await page.evaluate(() => { window.__bench.stamps.length = 0; window.__bench.replies.length = 0; });
    const t0 = Date.now();
    await start();
    await done();
    const s = (Date.now() - t0) / 1000;
    const b = await page.evaluate(() => ({ stamps: window.__bench.stamps.length, replies: window.__bench.replies.length }));
    return `${name}: ${s.toFixed(1)} s, ${(b.stamps / s).toFixed(1)} display frames/s, ${(b.replies / s).toFixed(1)} frame replies/s`;
  };
  const lines = [];
  lines.push(await during('no job (reference)', () => null, () => page.waitForTimeout(10000)));
  lines.push(await during('auto-level (button)', () => page.click('#autoBtn'), () =>
    until(async () => LEVEL.test(await text(page, '#status')), 'auto-level', 300000)));
  for (const [format, name] of [['24', 'WAV 24-bit'], ['16', 'WAV 16-bit'], ['mp3', 'MP3 320 kbps']]) {
    await page.selectOption('#bitSel', format);
    dl = page.waitForEvent('download', { timeout: 300000 });
    lines.push(await during(`export ${name}`, () => page.click('#exportBtn'), async () => (await dl).path()));
  }

  console.log([
    `chromium ${browser.version()}, 1920 x 1080, a ${trackSeconds} s 44.1 kHz stereo track playing`,
    'while a job runs (goal >= 30 frames/s):',
    ...lines.map((l) => '  ' + l),
    `journey on screen: ${journey.toFixed(1)} s`,
    ...steps.map(([n, s]) => `  ${n}: ${s.toFixed(1)} s`),
  ].join('\n'));
  await ctx.close();
} finally {
  await browser.close();
  await serve.stop();
}

// The desk's page in headless chromium with a track playing, against `selvo-cli serve` on the
// dummy audio driver:
//   - script time of each display frame (the document's frame callbacks), median and 95th
//     percentile, and the main thread's whole script time per frame (from the browser's own
//     counters, which include the frame route's reply handling);
//   - display frames per second over the run;
//   - the frame route as the page sees it: size and round-trip time;
//   - a knob edit to the engine: from the wheel event to the settings route's reply reaching the
//     browser (Resource Timing's responseStart: the desk has merged and stored the edit and woken
//     the engine thread, which applies it at once), and to the page handling that reply.
// Usage: SELVO_CLI=build/src/cli/selvo-cli node bench/page_bench.mjs [seconds]   (default 30)
import { launchBrowser, startServe, tempDir, until, writeWav } from '../tests/e2e/harness.mjs';
import path from 'node:path';

const seconds = Number(process.argv[2] || process.env.SECONDS_RUN || 30);

// Installed before the document's own scripts: times every frame callback, every frame route
// round trip, and the settings route's replies.
const INSTRUMENT = () => {
  const raf = window.requestAnimationFrame.bind(window);
  const b = (window.__bench = { frames: [], stamps: [], route: [], routeBytes: 0, wheel: [], applied: [] });
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      const s = performance.now();
      try {
        cb(t);
      } finally {
        b.frames.push(performance.now() - s);
        b.stamps.push(t);
      }
    });
  const f = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const s = performance.now();
    const r = await f(input, init);
    if (url.startsWith('/api/frame')) {
      const c = r.clone();
      c.arrayBuffer().then((a) => {
        b.route.push(performance.now() - s);
        b.routeBytes = a.byteLength;
      });
    } else if (url.startsWith('/api/settings') && init && init.method === 'POST') {
      b.applied.push(performance.now());
    }
    return r;
  };
  window.addEventListener('wheel', () => b.wheel.push(performance.now()), true);
  performance.setResourceTimingBufferSize(1000000);
};

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const f2 = (x) => x.toFixed(2);

const serve = await startServe();
const browser = await launchBrowser();
try {
  const ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  await ctx.addInitScript(INSTRUMENT);
  const page = await ctx.newPage();
  await page.goto(serve.url);
  await until(async () => (await page.textContent('#status')) === 'Prêt', '"Prêt"', 20000);
  const track = writeWav(path.join(tempDir('selvo-bench-'), 'bench.wav'), { seconds: Math.max(60, seconds + 30) });
  await page.setInputFiles('#fileIn', track);
  await until(async () => (await page.textContent('#status')).includes('kHz'), 'the track', 60000);
  await page.click('#playBtn');
  await page.waitForTimeout(2000);

  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => { const b = window.__bench; b.frames.length = 0; b.stamps.length = 0; b.route.length = 0; });
  const m0 = await metric();
  await page.waitForTimeout(seconds * 1000);
  const m1 = await metric();
  const run = await page.evaluate(() => {
    const b = window.__bench;
    return { frames: [...b.frames], stamps: [...b.stamps], route: [...b.route], routeBytes: b.routeBytes };
  });

  // Knob edits: one wheel notch every 100 ms on "Gain entrée", alternating up and down.
  const k = page.locator('#ioBody .knob').first();
  const box = await k.locator('svg').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__bench.wheel.length = 0;
    window.__bench.applied.length = 0;
    performance.clearResourceTimings();
  });
  const edits = 60;
  for (let i = 0; i < edits; i++) {
    await page.mouse.wheel(0, i % 2 ? 100 : -100);
    await page.waitForTimeout(100);
  }
  await page.waitForTimeout(500);
  const ed = await page.evaluate(() => ({
    wheel: [...window.__bench.wheel],
    applied: [...window.__bench.applied],
    net: performance
      .getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname === '/api/settings')
      .map((e) => ({ start: e.startTime, reply: e.responseStart })),
  }));
  const lat = [];
  const netLat = [];
  for (const w of ed.wheel) {
    const a = ed.applied.find((x) => x >= w);
    if (a !== undefined) lat.push(a - w);
    const e = ed.net.find((x) => x.start >= w);
    if (e !== undefined && e.reply > 0) netLat.push(e.reply - w);
  }

  const n = run.stamps.length;
  const span = (run.stamps[n - 1] - run.stamps[0]) / 1000;
  const scriptPerFrame = ((m1.ScriptDuration - m0.ScriptDuration) * 1000) / n;
  const taskPerFrame = ((m1.TaskDuration - m0.TaskDuration) * 1000) / n;
  const lines = [
    `chromium ${browser.version()}, 1920 x 1080, ${seconds} s with a track playing`,
    `frames: ${n} in ${span.toFixed(1)} s = ${(n / span).toFixed(1)} fps (goal >= 58)`,
    `frame callback script time: median ${f2(pct(run.frames, 50))} ms, p95 ${f2(pct(run.frames, 95))} ms, max ${f2(Math.max(...run.frames))} ms (goal < 4 / < 8)`,
    `main thread per frame (browser counters): script ${f2(scriptPerFrame)} ms, all tasks ${f2(taskPerFrame)} ms`,
    `frame route: ${run.routeBytes} bytes, ${run.route.length} replies, round trip median ${f2(pct(run.route, 50))} ms, p95 ${f2(pct(run.route, 95))} ms`,
    `knob edit -> engine has it (settings reply at the browser's network layer): ${netLat.length}/${edits} edits, median ${f2(pct(netLat, 50))} ms, p95 ${f2(pct(netLat, 95))} ms, max ${f2(Math.max(...netLat))} ms (one frame = 16.7 ms)`,
    `knob edit -> reply handled by the page's script: ${lat.length}/${edits} edits, median ${f2(pct(lat, 50))} ms, p95 ${f2(pct(lat, 95))} ms, max ${f2(Math.max(...lat))} ms`,
  ];
  console.log(lines.join('\n'));
  await ctx.close();
} finally {
  await browser.close();
  await serve.stop();
}

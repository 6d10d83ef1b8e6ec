import { test } from 'node:test';
import assert from 'node:assert/strict';
import { biquad, magDb, computeEq, EQ_N, eqFreqs } from '../../src/ui/eqmath.js';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { DEFAULT } from '../../src/ui/model.js';

const near = (a, b, eps) => assert.ok(Math.abs(a - b) < eps, `${a} ≠ ${b}`);
const k = new Float64Array(5);

test('band responses at their defining points', () => {
  const fs = 48000;
  const cases = [
    // type, f0, q, gain, probe frequency, dB
    ['peaking', 1000, 1, 6, 1000, 6],
    ['lowshelf', 100, 0, 3, 100, 1.5],
    ['lowshelf', 100, 0, 3, 20, 2.995],
    ['highshelf', 10000, 0, -2, 10000, -1],
    ['highpass', 30, -3.0103, 0, 30, -3.0103],
    ['highpass', 30, -3.0103, 0, 20, -7.83],
  ];
  for (const [type, f0, q, g, f, want] of cases) near(magDb(biquad(type, f0, q, g, fs, k), f, fs), want, 0.01);
});

test('curve: flat with the EQ off, the low cut left out at 10.5 Hz and below', () => {
  const total = new Float64Array(EQ_N);
  const bands = [0, 1, 2, 3, 4].map(() => new Float64Array(EQ_N));
  const s = DEFAULT();
  s.eq.bands[2].g = 6;
  s.eq.on = false;
  s.eq.hpf = 300;
  computeEq(s.eq, 48000, total, bands);
  assert.ok(total.every((v) => Math.abs(v) < 1e-9));
  s.eq.on = true;
  s.eq.hpf = 10.5;
  computeEq(s.eq, 48000, total, bands);
  const at1200 = eqFreqs.findIndex((f) => f >= 1200);
  near(total[at1200], 6, 0.1);
  near(total[0], 0, 0.01);
  s.eq.hpf = 300;
  computeEq(s.eq, 48000, total, bands);
  assert.ok(total[0] < -21.6, 'a 300 Hz low cut pulls the left end far down');
});

import {
  hitBand, dragTo, wheelQ, resetBand, readoutText, readoutAt, xOf, yOf, eqSync, localCurve, wantEngineCurve,
  acceptEngineCurve,
} from '../../src/ui/eqmath.js';
import { BAND_DEFAULTS } from '../../src/ui/model.js';

const W = 800;
const H = 300;

test('drag: a handle stops at ±15 dB and 20 Hz … 20 kHz, gain in 0.1 dB steps', () => {
  const cases = [
    // x, y, f, g
    [W / 2, -500, 20 * Math.sqrt(1000), 15],
    [W / 2, H + 500, 20 * Math.sqrt(1000), -15],
    [-300, H / 2, 20, 0],
    [W + 300, H / 2, 20000, 0],
    [xOf(1000, W), yOf(3.04, H), 1000, 3],
    [xOf(1000, W), yOf(-3.06, H), 1000, -3.1],
  ];
  for (const [x, y, f, g] of cases) {
    const band = { type: 'peaking', f: 1000, g: 0, q: 1 };
    dragTo(band, x, y, W, H);
    near(band.f, f, 1e-6);
    assert.equal(band.g, g, `y ${y}`);
  }
});

test('wheel: Q of a bell × or ÷ 1.1 within 0.2 … 10; a shelf takes none', () => {
  const bell = { type: 'peaking', f: 1000, g: 0, q: 1 };
  assert.equal(wheelQ(bell, -100), true);
  near(bell.q, 1.1, 1e-12);
  assert.equal(wheelQ(bell, 100), true);
  near(bell.q, 1, 1e-12);
  assert.equal(wheelQ(bell, 0), false);
  for (let i = 0; i < 60; i++) wheelQ(bell, -1);
  assert.equal(bell.q, 10);
  for (let i = 0; i < 80; i++) wheelQ(bell, 1);
  assert.equal(bell.q, 0.2);
  for (const type of ['lowshelf', 'highshelf']) {
    const shelf = { type, f: 90, g: 2, q: 0.7 };
    assert.equal(wheelQ(shelf, -100), false);
    assert.deepEqual(shelf, { type, f: 90, g: 2, q: 0.7 });
  }
});

test('hit test: nearest handle within 16 px, the lower number on a tie; reset', () => {
  const bands = BAND_DEFAULTS.map((b) => ({ ...b }));
  bands[3].f = bands[2].f;
  const x = xOf(bands[2].f, W);
  assert.equal(hitBand(bands, x, yOf(0, H), W, H), 2);
  assert.equal(hitBand(bands, x, yOf(0, H) + 15.9, W, H), 2);
  assert.equal(hitBand(bands, x, yOf(0, H) + 16, W, H), -1);
  assert.equal(hitBand(bands, xOf(90, W) + 3, yOf(0, H), W, H), 0);
  bands[1].f = 777;
  bands[1].g = -9;
  bands[1].q = 4;
  resetBand(bands[1], BAND_DEFAULTS[1]);
  assert.deepEqual(bands[1], BAND_DEFAULTS[1]);
});

test('readout: text, and kept inside the canvas', () => {
  assert.equal(readoutText({ type: 'peaking', f: 1200, g: 2.5, q: 1 }), '1.20k Hz  +2.5 dB  Q 1.00');
  assert.equal(readoutText({ type: 'highshelf', f: 11000, g: -3, q: 0.7 }), '11.0k Hz  -3.0 dB');
  assert.deepEqual(readoutAt(W - 5, 3, W, H), [W - 170, 14]);
  assert.deepEqual(readoutAt(-9, H, W, H), [4, H - 12]);
});

test('above the Nyquist frequency a response holds its value there', () => {
  const c = biquad('highshelf', 9000, 0.7, 6, 32000, k);
  assert.equal(magDb(c, 20000, 32000), magDb(c, 16000, 32000));
});

test('the engine curve replaces the local one only while it still describes the mirror', () => {
  const total = new Float64Array(EQ_N);
  const bands = [0, 1, 2, 3, 4].map(() => new Float64Array(EQ_N));
  const reply = (rev, v) => ({
    rev,
    sampleRate: 48000,
    total: new Array(EQ_N).fill(v),
    bands: bands.map(() => new Array(EQ_N).fill(v / 5)),
  });
  const s = eqSync();
  localCurve(s);
  assert.equal(wantEngineCurve(s, 3, 48000, false), false, 'not while an edit is on its way');
  assert.equal(wantEngineCurve(s, 3, 48000, true), true);
  // asked, then a drag moved the mirror: the answer is stale
  let asked = s.localSeq;
  localCurve(s);
  assert.equal(acceptEngineCurve(s, reply(3, 1), asked, true, 3, total, bands), false);
  assert.equal(total[0], 0);
  // an answer older than the revision the mirror knows
  asked = s.localSeq;
  assert.equal(acceptEngineCurve(s, reply(3, 1), asked, true, 4, total, bands), false);
  assert.equal(acceptEngineCurve(s, reply(4, 1), asked, false, 4, total, bands), false, 'an edit left meanwhile');
  assert.equal(acceptEngineCurve(s, reply(4, 2), asked, true, 4, total, bands), true);
  assert.equal(total[EQ_N - 1], 2);
  assert.equal(bands[4][0], 0.4);
  assert.equal(wantEngineCurve(s, 4, 48000, true), false, 'up to date');
  assert.equal(wantEngineCurve(s, 5, 48000, true), true, 'the engine changed its settings');
  assert.equal(wantEngineCurve(s, 4, 44100, true), true, 'a track at another rate');
  // a broken reply waits a while before asking again
  assert.equal(acceptEngineCurve(s, { rev: 9, total: [] }, s.localSeq, true, 4, total, bands), false);
  assert.equal(wantEngineCurve(s, 5, 48000, true), false);
});

// The curve the page draws while a handle moves and the engine's (eqResponse, the chain's own
// filters), for a table of settings and rates the build wrote from the engine (eq-cases.json).
test('the page\'s EQ curve is the engine\'s within 0.01 dB', () => {
  const dir = process.env.SELVO_UI_FIXTURES || fileURLToPath(new URL('../../build/ui', import.meta.url));
  const cases = JSON.parse(readFileSync(`${dir}/eq-cases.json`, 'utf8'));
  assert.ok(cases.length > 0);
  const total = new Float64Array(EQ_N);
  const bands = [0, 1, 2, 3, 4].map(() => new Float64Array(EQ_N));
  for (const c of cases) {
    computeEq(c.eq, c.rate, total, bands);
    const what = `${c.name} at ${c.rate} Hz`;
    const worst = (mine, engine) => mine.reduce((w, v, i) => Math.max(w, Math.abs(v - engine[i])), 0);
    assert.equal(c.total.length, EQ_N, what);
    assert.ok(worst(total, c.total) <= 0.01, `${what}: total off by ${worst(total, c.total)} dB`);
    bands.forEach((b, i) => assert.ok(worst(b, c.bands[i]) <= 0.01, `${what}: band ${i + 1} off by ${worst(b, c.bands[i])} dB`));
  }
});

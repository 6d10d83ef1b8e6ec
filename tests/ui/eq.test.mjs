import { test } from 'node:test';
import assert from 'node:assert/strict';
import { biquad, magDb, computeEq, EQ_N, eqFreqs } from '../../src/ui/eqmath.js';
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

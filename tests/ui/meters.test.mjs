import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newDisp, meterStep, grStep, deltaClass, markInterval, levelY, grY, corrPos } from '../../src/ui/ballistics.js';
import { dbToG, fmtTime } from '../../src/ui/fmt.js';

const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} ≠ ${b}`);

test('peak and RMS rise at once and fall at 24 and 18 dB/s', () => {
  const d = newDisp();
  meterStep(d, [dbToG(-6), dbToG(-12)], [dbToG(-10), dbToG(-20)], 0.016);
  near(d.pk[0], -6, 1e-9);
  near(d.rms[1], -20, 1e-9);
  meterStep(d, [0, 0], [0, 0], 0.1);
  near(d.pk[0], -6 - 2.4);
  near(d.rms[0], -10 - 1.8);
});

test('peak hold: 1.5 s, then falls at 20 dB/s', () => {
  const d = newDisp();
  meterStep(d, [dbToG(-3), 0], [0, 0], 0);
  for (let i = 0; i < 6; i++) meterStep(d, [0, 0], [0, 0], 0.25);
  near(d.hold[0], -3, 1e-9); // hold time used up exactly, not yet below 0
  meterStep(d, [0, 0], [0, 0], 0.1);
  near(d.hold[0], -5, 1e-9);
  // a new peak above the falling hold takes it back up
  meterStep(d, [dbToG(-1), 0], [0, 0], 0.1);
  near(d.hold[0], -1, 1e-9);
});

test('gain reduction follows deeper at once and recovers at 15 dB/s', () => {
  const d = newDisp();
  grStep(d, -6, dbToG(-4), 0.016);
  near(d.comp, -6);
  near(d.lim, -4, 1e-9);
  grStep(d, 0, 1, 0.1);
  near(d.comp, -4.5);
  near(d.lim, -2.5, 1e-9);
  grStep(d, NaN, 1, 0.1);
  assert.equal(d.comp, 0);
});

test('delta badge classes around the target', () => {
  const cases = [[-15.0, 'ok'], [-15.1, 'lo'], [-12.9, 'hi'], [-13.0, 'ok'], [-14, 'ok']];
  for (const [I, cls] of cases) assert.equal(deltaClass(I - -14), cls, String(I));
});

test('waveform mark interval and labels', () => {
  const cases = [[125, 20], [60, 10], [420, 40], [5, 10], [6000, 500]];
  for (const [dur, T] of cases) assert.equal(markInterval(dur), T, String(dur));
  assert.equal(fmtTime(6000).slice(0, -2), '100:00');
});

test('scales of the meter canvas', () => {
  assert.equal(levelY(3, 12, 63), 12);
  assert.equal(levelY(-60, 12, 63), 75);
  assert.equal(levelY(-99, 12, 63), 75);
  assert.equal(grY(0, 12, 100), 12);
  assert.equal(grY(-30, 12, 100), 112);
  assert.equal(corrPos(0), 50);
  assert.equal(corrPos(-2), 0);
});

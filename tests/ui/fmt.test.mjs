import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmtTime, fmtL, fHz, fDb, fMs, mf, setFS, gToDb, fixed } from '../../src/ui/fmt.js';
import { hpfFmt } from '../../src/ui/model.js';

test('formatters', () => {
  const cases = [
    [fmtTime, 0, '00:00.0'],
    [fmtTime, 5.25, '00:05.3'],
    [fmtTime, 65, '01:05.0'],
    [fmtTime, 119.96, '02:00.0'],
    [fmtTime, 6000, '100:00.0'],
    [fmtTime, 59.94, '00:59.9'],
    [fmtTime, 59.95, '01:00.0'],
    [fmtL, -9.96, '-10.0'],
    [fmtL, -70, '—'],
    [fmtL, -69.96, '-70.0'],
    [fmtL, -Infinity, '—'],
    [fmtL, NaN, '—'],
    [fmtL, -14.05, '-14.0'],
    [fHz, 11000, '11.0k'],
    [fHz, 1200, '1.20k'],
    [fHz, 90, '90'],
    [fHz, 99.6, '100'],
    [fHz, 999.4, '999'],
    [fHz, 9999, '10.00k'],
    [fDb, 1.2, '+1.2 dB'],
    [fDb, 0, '0.0 dB'],
    [fDb, -3, '-3.0 dB'],
    [fDb, 0.05, '0.1 dB'],
    [fDb, -0.04, '0.0 dB'],
    [fMs, 4.5, '4.5 ms'],
    [fMs, 250, '250 ms'],
    [fMs, 9.96, '10.0 ms'],
    [hpfFmt, 10, 'OFF'],
    [hpfFmt, 10.5, 'OFF'],
    [hpfFmt, 11, '11 Hz'],
  ];
  for (const [f, v, want] of cases) assert.equal(f(v), want, `${f.name}(${v})`);
});

test('halves round upward, also where the binary value lies just below', () => {
  assert.equal(fixed(2.675, 2), '2.68');
  assert.equal(fixed(-2.5, 0), '-2');
  assert.equal(fixed(-0.04, 1), '0.0');
});

test('silence reads -240 dB', () => {
  assert.equal(gToDb(0), -240);
});

test('canvas font follows the text size', () => {
  setFS(0);
  assert.equal(mf(10), '10px JetBrains Mono,monospace');
  setFS(1.5);
  assert.equal(mf(10), '11.5px JetBrains Mono,monospace');
  setFS(0);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { toT, fromT, dragT, wheelValue, angleOf, arcOf, arcPath } from '../../src/ui/knobmath.js';
import { MODULE_KNOBS, LOWCUT_KNOB, bandKnobs, DEFAULT } from '../../src/ui/model.js';

const gain = { min: -15, max: 15, step: 0.1 };
const freq = { min: 20, max: 20000, log: true };
const limGain = { min: -12, max: 24, step: 0.1 };
const thr = { min: -40, max: 0 };
const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} ≠ ${b}`);

test('mapping between value and position', () => {
  near(toT(freq, 20), 0);
  near(toT(freq, 632.4555320336759), 0.5);
  near(fromT(freq, 0.5), 632.4555320336759, 1e-9);
  near(toT(gain, 0), 0.5);
  assert.equal(fromT(gain, 0.6234), 3.7); // 3.702 rounded to the step
  assert.equal(fromT(gain, 2), 15); // clamped
  assert.equal(fromT(gain, -1), -15);
});

test('drag: 220 px span the range, 1200 px with Shift, upward raises', () => {
  near(dragT(0, 300, 80, false), 1);
  near(dragT(0.5, 100, 112, false), 0.5 - 12 / 220);
  near(dragT(0.5, 100, 88, true), 0.5 + 12 / 1200);
  assert.equal(dragT(0.9, 100, 0, false), 1);
  // moves smaller than a step add up because t is kept unrounded
  let t = toT(gain, 0);
  let v = 0;
  for (let i = 0; i < 5; i++) {
    t = dragT(t, 100, 99, true);
    v = fromT(gain, t);
  }
  assert.equal(v, 0.1);
});

test('wheel: 2.5 % of the range per notch, 0.4 % with Shift', () => {
  assert.equal(wheelValue(gain, 0, -100, false), 0.8); // 0.75 → step
  assert.equal(wheelValue(gain, 0, 100, false), -0.7); // -0.75 rounds upward
  assert.equal(wheelValue(gain, 0, -1, true), 0.1); // 0.12 → 0.1
  near(wheelValue(freq, 1000, -3, false), 1000 * Math.pow(1000, 0.025), 1e-6);
  // out of range values come back into range at the first notch
  assert.equal(wheelValue(gain, 40, 100, false), 15);
  assert.equal(wheelValue(gain, -40, -100, false), -15);
});

test('angles and value arcs', () => {
  assert.equal(angleOf(gain, 0), 0);
  assert.equal(angleOf(gain, 99), 135); // drawn at the end, text keeps the value
  assert.equal(arcOf(limGain, 0), null); // bipolar, at zero: no arc
  assert.deepEqual(arcOf(limGain, 24), [-45, 135]);
  assert.deepEqual(arcOf(gain, -15), [-135, 0]);
  assert.deepEqual(arcOf(thr, -40), null); // not bipolar, at the start
  assert.deepEqual(arcOf(thr, 0), [-135, 135]);
  assert.equal(arcPath(-135, 135), 'M13.03 46.97 A24 24 0 1 1 46.97 46.97');
  assert.equal(arcPath(0, 90), 'M30.00 6.00 A24 24 0 0 1 54.00 30.00');
});

test('the knob table matches the default record', () => {
  const d = DEFAULT();
  for (const [, label, sub, field, , , opt] of MODULE_KNOBS) {
    const rec = sub ? d[sub] : d;
    assert.equal(opt.def, rec[field], label);
  }
  assert.equal(LOWCUT_KNOB.def, d.eq.hpf);
  d.eq.bands.forEach((b, i) => {
    const ks = bandKnobs(i, b.type);
    assert.equal(ks.length, b.type === 'peaking' ? 3 : 2);
    for (const k of ks) if (k.field !== 'g') assert.equal(k.def, b[k.field]);
  });
  const total = 1 + d.eq.bands.reduce((n, b, i) => n + bandKnobs(i, b.type).length, 0) + MODULE_KNOBS.length;
  assert.equal(total, 27);
});

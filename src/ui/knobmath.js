// Value/position mapping and gestures of a knob. Position t runs from 0
// (−135°) to 1 (+135°); angles are clockwise from straight up.
import { clamp } from './fmt.js';

export const DRAG_SPAN = 220;
export const DRAG_SPAN_FINE = 1200;
export const WHEEL_STEP = 0.025;
export const WHEEL_STEP_FINE = 0.004;

export function toT(d, v) {
  return d.log ? Math.log(v / d.min) / Math.log(d.max / d.min) : (v - d.min) / (d.max - d.min);
}

export function fromT(d, t) {
  t = clamp(t, 0, 1);
  let v = d.log ? d.min * Math.pow(d.max / d.min, t) : d.min + t * (d.max - d.min);
  if (d.step) v = Number((Math.floor(v / d.step + 0.5) * d.step).toPrecision(12));
  return v;
}

export const isBipolar = (d) => d.min < 0 && d.max > 0;

// One pointer move: y grows downward, so moving up raises the value.
export const dragT = (t, prevY, y, fine) =>
  clamp(t + (prevY - y) / (fine ? DRAG_SPAN_FINE : DRAG_SPAN), 0, 1);

// One wheel notch: rolling away from the user (negative delta) raises.
export const wheelValue = (d, v, deltaY, fine) =>
  fromT(d, toT(d, v) - Math.sign(deltaY) * (fine ? WHEEL_STEP_FINE : WHEEL_STEP));

export const angleOf = (d, v) => -135 + 270 * clamp(toT(d, v), 0, 1);

// The value arc as [from, to] in degrees, or null when it spans under 0.5°.
export function arcOf(d, v) {
  const a = angleOf(d, v);
  const a0 = isBipolar(d) ? -135 + 270 * toT(d, 0) : -135;
  const lo = Math.min(a0, a);
  const hi = Math.max(a0, a);
  return hi - lo < 0.5 ? null : [lo, hi];
}

// SVG path of a clockwise arc of radius 24 around (30, 30).
export function arcPath(a0, a1) {
  const r = 24;
  const p = (a) => {
    const rad = (a * Math.PI) / 180;
    return (30 + r * Math.sin(rad)).toFixed(2) + ' ' + (30 - r * Math.cos(rad)).toFixed(2);
  };
  return 'M' + p(a0) + ' A24 24 0 ' + (a1 - a0 > 180 ? 1 : 0) + ' 1 ' + p(a1);
}

// Status line, busy overlay and canvas sizing.
const $ = (id) => document.getElementById(id);

export function status(text) {
  $('status').textContent = text;
}

export function showOv(text, sub) {
  $('ovText').textContent = text;
  $('ovSub').textContent = sub || '';
  $('overlay').classList.add('show');
}

export function hideOv() {
  $('overlay').classList.remove('show');
}

// Sizes the canvas's pixel store to its box (only when that changed) and
// scales drawing to layout pixels. Returns one reused record per canvas.
const fits = new WeakMap();
export function fit(cv) {
  let f = fits.get(cv);
  if (!f) {
    f = { ctx: cv.getContext('2d'), W: 0, H: 0 };
    fits.set(cv, f);
  }
  const r = cv.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const pw = Math.max(1, Math.round(r.width * ratio));
  const ph = Math.max(1, Math.round(r.height * ratio));
  if (cv.width !== pw) cv.width = pw;
  if (cv.height !== ph) cv.height = ph;
  f.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  f.W = r.width;
  f.H = r.height;
  return f;
}

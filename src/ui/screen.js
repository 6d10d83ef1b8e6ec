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
// scales drawing to layout pixels. Returns one reused record per canvas; the
// boxes are followed by a ResizeObserver so that a frame reads no layout.
const fits = new WeakMap();
const boxes =
  typeof ResizeObserver === 'undefined'
    ? null
    : new ResizeObserver((entries) => {
        for (const e of entries) {
          const f = fits.get(e.target);
          if (f) {
            f.W = e.contentRect.width;
            f.H = e.contentRect.height;
          }
        }
      });

export function fit(cv) {
  let f = fits.get(cv);
  if (!f) {
    const r = cv.getBoundingClientRect();
    f = { ctx: cv.getContext('2d'), W: r.width, H: r.height };
    fits.set(cv, f);
    if (boxes) boxes.observe(cv);
  } else if (!boxes) {
    const r = cv.getBoundingClientRect();
    f.W = r.width;
    f.H = r.height;
  }
  const ratio = window.devicePixelRatio || 1;
  const pw = Math.max(1, Math.round(f.W * ratio));
  const ph = Math.max(1, Math.round(f.H * ratio));
  if (cv.width !== pw) cv.width = pw;
  if (cv.height !== ph) cv.height = ph;
  f.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return f;
}

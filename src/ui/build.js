// Builds the desk's controls once and keeps them in line with the settings.
import { knob, renderKnobs } from './knob.js';
import { BAND_COLORS, LOWCUT_COLOR, LOWCUT_KNOB, MODULE_KNOBS, PRESET_NAMES, bandKind, bandKnobs } from './model.js';
import * as engine from './engine.js';
import { status } from './screen.js';
import { view } from './view.js';
import { fmtL, fixed } from './fmt.js';

const $ = (id) => document.getElementById(id);
let state = null;

// After every edit of the mirror: send the touched top-level part.
export function changed(top) {
  view.eqDirty = true;
  engine.sendEdit({ [top]: state[top] }, state);
}

export function refreshUI() {
  renderKnobs();
  for (const pw of document.querySelectorAll('.pw[data-mod]')) {
    const on = !!state[pw.dataset.mod].on;
    pw.classList.toggle('on', on);
    const mod = pw.closest('.mod');
    if (mod) mod.classList.toggle('off', !on);
  }
  view.eqDirty = true;
}

export function selectBand(i) {
  view.selBand = i;
  document.querySelectorAll('#bands .band').forEach((el) => {
    el.classList.toggle('picked', Number(el.dataset.band) === i);
  });
}

function ctl(parent, label, rec, top, field, min, max, opt) {
  return knob(parent, {
    label, min, max, ...opt,
    get: () => rec()[field],
    set: (v) => {
      rec()[field] = v;
      changed(top);
    },
  });
}

function bandPanel(strip, tag, color, index) {
  const p = document.createElement('div');
  p.className = 'band';
  p.style.setProperty('--bc', color);
  p.dataset.band = String(index);
  const t = document.createElement('span');
  t.className = 'tag';
  t.textContent = tag;
  p.appendChild(t);
  strip.appendChild(p);
  if (index >= 0) p.addEventListener('pointerdown', () => selectBand(index), true);
  return p;
}

function grBar(parent, id) {
  const bar = document.createElement('div');
  bar.className = 'grmini';
  const fill = document.createElement('div');
  fill.id = id;
  bar.appendChild(fill);
  const lab = document.createElement('span');
  lab.className = 'grlab';
  lab.textContent = 'GR';
  parent.append(bar, lab);
}

export function renderSrcInfo(info) {
  const box = $('srcInfo');
  if (!info) {
    box.textContent = 'Aucune source';
    return;
  }
  const lufs = info.lufs === null || info.lufs === undefined ? -Infinity : info.lufs;
  box.innerHTML = '';
  box.append('Source', document.createElement('br'), '\n');
  const b1 = document.createElement('b');
  b1.textContent = fmtL(lufs);
  box.append(b1, ' LUFS', document.createElement('br'), '\n');
  const b2 = document.createElement('b');
  b2.textContent = fixed(info.peak, 1);
  box.append(b2, ' dBFS peak');
}

export function buildUI(st) {
  state = st;
  const strip = $('bands');
  const lc = bandPanel(strip, 'LOW CUT', LOWCUT_COLOR, -1);
  ctl(lc, LOWCUT_KNOB.label, () => state.eq, 'eq', 'hpf', LOWCUT_KNOB.min, LOWCUT_KNOB.max, LOWCUT_KNOB);
  state.eq.bands.forEach((b, i) => {
    const p = bandPanel(strip, i + 1 + ' · ' + bandKind(b.type), BAND_COLORS[i], i);
    for (const d of bandKnobs(i, b.type)) ctl(p, d.label, () => state.eq.bands[i], 'eq', d.field, d.min, d.max, d);
  });

  for (const [body, label, sub, field, min, max, opt] of MODULE_KNOBS) {
    const parent = $(body);
    const top = sub || field;
    ctl(parent, label, sub ? () => state[sub] : () => state, top, field, min, max, opt);
    if (body === 'ioBody' && !$('srcInfo')) {
      const box = document.createElement('div');
      box.className = 'srcinfo';
      box.id = 'srcInfo';
      parent.appendChild(box);
    }
    if (body === 'compBody' && field === 'makeup') grBar(parent, 'compGR');
    if (body === 'widthBody') {
      const cv = document.createElement('canvas');
      cv.id = 'scope';
      parent.appendChild(cv);
    }
    if (body === 'limBody' && field === 'rel') grBar(parent, 'limGR');
  }

  for (const pw of document.querySelectorAll('.pw[data-mod]')) {
    pw.addEventListener('click', () => {
      const m = pw.dataset.mod;
      state[m].on = !state[m].on;
      changed(m);
      refreshUI();
    });
  }

  const sel = $('presetSel');
  sel.add(new Option('— Choisir —', ''));
  for (const n of PRESET_NAMES) sel.add(new Option(n, n));
  sel.addEventListener('change', async () => {
    const name = sel.value;
    if (!name) return;
    sel.value = '';
    try {
      await engine.choosePreset(name, state);
      refreshUI();
      status('Preset : ' + name);
    } catch (e) {
      engine.logFail('preset', e);
      status('Preset indisponible');
    }
  });

  const target = $('targetSel');
  try {
    const v = localStorage.getItem('selvo-target');
    if (v) target.value = v;
  } catch (e) {
    /* storage unavailable */
  }
  target.addEventListener('change', () => {
    try {
      localStorage.setItem('selvo-target', target.value);
    } catch (e) {
      /* storage refused */
    }
  });

  renderSrcInfo(null);
  refreshUI();
}

// Interface preferences and the settings dialog.
import { THEMES, loadUi, saveUi as store, themeOf, fsOf } from './themes.js';
import { setFS } from './fmt.js';
import { view } from './view.js';
import { handleFontFor } from './eqview.js';

const $ = (id) => document.getElementById(id);
const storage = {
  getItem: (k) => {
    try {
      return localStorage.getItem(k);
    } catch (e) {
      return null;
    }
  },
  setItem: (k, v) => {
    try {
      localStorage.setItem(k, v);
    } catch (e) {
      /* storage refused */
    }
  },
};

export const ui = loadUi(storage);
export const saveUi = () => store(storage, ui);

export function applyUi() {
  if (!THEMES[ui.theme]) ui.theme = 'selvo';
  const TH = themeOf(ui);
  view.TH = TH;
  setFS(fsOf(ui));
  const root = document.documentElement;
  root.dataset.theme = ui.theme;
  root.classList.toggle('comfy', ui.fs === 'comfy');
  // the theme's accents, for the style sheet
  const props = { '--acc': TH.acc, '--acc-deep': TH.accDeep, '--gr-a': TH.grTop, '--gr-b': TH.grBottom, '--level': TH.level };
  for (const [k, v] of Object.entries(props)) root.style.setProperty(k, v);
  view.accFill = 'rgba(' + TH.accRGB + ',0.10)';
  view.specLine = 'rgba(' + TH.spec + ',0.55)';
  view.scopeFill = 'rgba(' + TH.spec + ',0.55)';
  view.handleFont = handleFontFor();
  view.waveImgs = null;
  view.eqDirty = true;
  document.querySelectorAll('#themeList .theme').forEach((c) => c.classList.toggle('on', c.dataset.t === ui.theme));
  document.querySelectorAll('#segFs button').forEach((b) => b.classList.toggle('on', b.dataset.v === (ui.fs === 'comfy' ? 'comfy' : 'compact')));
  document.querySelectorAll('.pw[data-opt]').forEach((t) => t.classList.toggle('on', !!ui[t.dataset.opt]));
}

// hooks: { resetAudio(), analyzeNow() } supplied by the start-up code.
export function wireSettings(hooks) {
  const list = $('themeList');
  for (const key of Object.keys(THEMES)) {
    const th = THEMES[key];
    const card = document.createElement('button');
    card.className = 'theme';
    card.dataset.t = key;
    const sw = document.createElement('div');
    sw.className = 'swatch';
    for (const c of th.sw) {
      const s = document.createElement('i');
      s.style.background = c;
      sw.appendChild(s);
    }
    const name = document.createElement('b');
    name.textContent = th.name;
    const desc = document.createElement('span');
    desc.textContent = th.desc;
    card.append(sw, name, desc);
    card.addEventListener('click', () => {
      ui.theme = key;
      saveUi();
      applyUi();
    });
    list.appendChild(card);
  }
  document.querySelectorAll('#segFs button').forEach((b) =>
    b.addEventListener('click', () => {
      ui.fs = b.dataset.v;
      saveUi();
      applyUi();
    })
  );
  document.querySelectorAll('.pw[data-opt]').forEach((t) =>
    t.addEventListener('click', () => {
      const k = t.dataset.opt;
      ui[k] = !ui[k];
      saveUi();
      applyUi();
      if (k === 'autoAnalyze' && ui[k] && hooks.analyzeNow) hooks.analyzeNow();
    })
  );
  $('resetAll').addEventListener('click', () => hooks.resetAudio());
  const dlg = $('settings');
  $('settingsBtn').addEventListener('click', () => {
    applyUi();
    dlg.classList.add('show');
  });
  $('setClose').addEventListener('click', () => dlg.classList.remove('show'));
  dlg.addEventListener('pointerdown', (e) => {
    if (e.target === dlg) dlg.classList.remove('show');
  });

  // export format memory
  const bit = $('bitSel');
  if (ui.keepFormat && ui.format) bit.value = ui.format;
  bit.addEventListener('change', () => {
    ui.format = bit.value;
    saveUi();
  });
}

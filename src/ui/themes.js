// Themes, interface preferences and their storage.

export const THEMES = {
  selvo: {
    name: 'Selvo', desc: 'Noir et or, l’identité d’origine',
    acc: '#ffd27a', accDeep: '#e9b44c', accRGB: '233,180,76', spec: '79,209,197',
    waveDim: ['#3a3420', '#6b5a30'], waveHi: ['#a67a28', '#ffd27a'],
    level: '#4fd1c5', levelLo: '#1f6b5c', grTop: '#ff8f5a', grBottom: '#e9b44c', meterGr: ['#e9b44c', '#ff5d5d'],
    bands: null,
    sw: ['#0a0b0e', '#171a20', '#e9b44c', '#4fd1c5'],
  },
  atelier: {
    name: 'Atelier analogique', desc: 'Châssis crème et écrans sombres, esprit matériel vintage',
    acc: '#ff9a5c', accDeep: '#e8693a', accRGB: '232,105,58', spec: '79,209,197',
    waveDim: ['#3a2a20', '#6b4630'], waveHi: ['#b5552a', '#ff9a5c'],
    level: '#4fd1c5', levelLo: '#1f6b5c', grTop: '#ff8f5a', grBottom: '#e8693a', meterGr: ['#e8693a', '#ff5d5d'],
    bands: null,
    sw: ['#ece7dd', '#16140f', '#e8693a', '#3fae9e'],
  },
  neon: {
    name: 'Néon nuit', desc: 'Bleu nuit, cyan et violet, moderne et spectaculaire',
    acc: '#8ff1ff', accDeep: '#3ee6ff', accRGB: '62,230,255', spec: '255,79,216',
    waveDim: ['#18234a', '#2c3f7a'], waveHi: ['#2a7fff', '#8ff1ff'],
    level: '#3ee6ff', levelLo: '#1b4f7a', grTop: '#ff4fd8', grBottom: '#7a5cff', meterGr: ['#7a5cff', '#ff4fd8'],
    bands: null,
    sw: ['#060914', '#141c3a', '#3ee6ff', '#ff4fd8'],
  },
  graphite: {
    name: 'Graphite minimal', desc: 'Noir neutre et une seule couleur, sobre et technique',
    acc: '#d8ff5c', accDeep: '#c6f432', accRGB: '198,244,50', spec: '190,190,190',
    waveDim: ['#242424', '#3a3a3a'], waveHi: ['#7d9a1f', '#d8ff5c'],
    level: '#c6f432', levelLo: '#3f4f12', grTop: '#d8ff5c', grBottom: '#7d9a1f', meterGr: ['#c6f432', '#7d9a1f'],
    // one colour: the band handles are shades of the accent
    bands: ['#e4ff8f', '#d8ff5c', '#c6f432', '#a8d12a', '#8fb022'],
    sw: ['#0b0b0b', '#1b1b1b', '#c6f432', '#bebebe'],
  },
};

export const UI_DEF = { theme: 'selvo', fs: 'comfy', autoAnalyze: true, matchStart: false, keepFormat: true, format: '24' };

// Defaults, then every field of the stored object copied over unchanged.
export function loadUi(storage) {
  const ui = { ...UI_DEF };
  try {
    const o = JSON.parse(storage.getItem('selvo-ui'));
    if (o && typeof o === 'object') Object.assign(ui, o);
  } catch (e) {
    /* unreadable preferences: defaults */
  }
  return ui;
}

export function saveUi(storage, ui) {
  try {
    storage.setItem('selvo-ui', JSON.stringify(ui));
  } catch (e) {
    /* storage refused: ignored */
  }
}

// The current theme record and canvas text offset for a preference record.
export const themeOf = (ui) => THEMES[ui.theme] || THEMES.selvo;
export const fsOf = (ui) => (ui.fs === 'comfy' ? 1.5 : 0);

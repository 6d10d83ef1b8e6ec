// Screen-wide view state shared by the drawings.
import { THEMES } from './themes.js';

export const view = {
  TH: THEMES.selvo,
  eqDirty: true,
  selBand: -1,
  waveImgs: null,
  wavePeaks: null, // Float32Array of 2400 (min, max) pairs
  track: null, // the loaded track's description
};

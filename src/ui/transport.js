// Transport, A/B, equal volume, seeking and the keyboard shortcuts.
import * as engine from './engine.js';
import { frame, flag, FLAG, F } from './engine.js';
import { openTrack } from './track.js';

const $ = (id) => document.getElementById(id);
const PLAY = 'M7 4v16l13-8z';
const PAUSE = 'M6 4h4v16H6zM14 4h4v16h-4z';

const hasTrack = () => frame.ok && flag(FLAG.hasTrack);
export const seek = (t) => engine.transport('seek', { t });

export function wireTransport() {
  $('playBtn').addEventListener('click', () => engine.transport('toggle'));
  $('homeBtn').addEventListener('click', () => engine.transport('home'));
  $('loopBtn').addEventListener('click', () => engine.transport('loop', { on: !flag(FLAG.loop) }));
  $('abBtn').addEventListener('click', () => engine.transport('ab', { on: !flag(FLAG.bypass) }));
  $('matchBtn').addEventListener('click', () => engine.transport('match', { on: !flag(FLAG.matchOn) }));
  $('resetBtn').addEventListener('click', () => engine.transport('meterReset'));

  const wave = $('wave');
  wave.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    if (!hasTrack()) {
      openTrack();
      return;
    }
    const r = wave.getBoundingClientRect();
    seek(((e.clientX - r.left) / r.width) * frame.hdr[F.DURATION]);
  });

  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      $('settings').classList.remove('show');
      $('asst').classList.remove('show');
      $('failBox').classList.remove('show');
      return;
    }
    const tag = e.target && e.target.tagName;
    if (tag === 'SELECT' || tag === 'INPUT' || tag === 'TEXTAREA') return;
    if (e.code === 'Space') {
      e.preventDefault();
      if (hasTrack()) engine.transport('toggle');
    } else if (e.key === 'b' || e.key === 'B') {
      engine.transport('ab', { on: !flag(FLAG.bypass) });
    } else if (e.key === 'Home') {
      e.preventDefault();
      if (hasTrack()) engine.transport('home');
    } else if (e.key === 'ArrowLeft' && hasTrack()) {
      e.preventDefault();
      seek(frame.hdr[F.POS] - 5);
    } else if (e.key === 'ArrowRight' && hasTrack()) {
      e.preventDefault();
      seek(frame.hdr[F.POS] + 5);
    }
  });
}

// Button states from the latest frame; touches the page only on change.
const shown = { playing: null, loop: null, bypass: null, match: null };
export function updateButtons() {
  const playing = flag(FLAG.playing);
  if (playing !== shown.playing) $('playIco').setAttribute('d', (shown.playing = playing) ? PAUSE : PLAY);
  const loop = flag(FLAG.loop);
  if (loop !== shown.loop) $('loopBtn').classList.toggle('on', (shown.loop = loop));
  const bypass = flag(FLAG.bypass);
  if (bypass !== shown.bypass) $('abBtn').classList.toggle('on', (shown.bypass = bypass));
  const match = flag(FLAG.matchOn);
  if (match !== shown.match) $('matchBtn').classList.toggle('on', (shown.match = match));
}

export function showTexts(t) {
  if (typeof t.abText === 'string') $('abBtn').textContent = t.abText;
  if (typeof t.matchText === 'string') $('matchBtn').textContent = t.matchText;
}

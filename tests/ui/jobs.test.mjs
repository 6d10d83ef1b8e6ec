import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS, exportStatus, jobFailStatus, jobOverlay, rankRows, targetChoice } from '../../src/ui/jobtexts.js';

const TARGETS = ['-14', '-16', '-11', '-9', '-10', '-8', '-18', '-23'];

test('the target selector selects the plan target, or appends it with a hyphen-minus', () => {
  const cases = [
    [-14, { index: 0, append: null }],
    [-18, { index: 6, append: null }],
    [-8, { index: 5, append: null }],
    [-12, { index: 8, append: { value: '-12', text: '-12 LUFS' } }],
    [-10.5, { index: 8, append: { value: '-10.5', text: '-10.5 LUFS' } }],
  ];
  for (const [target, want] of cases) assert.deepEqual(targetChoice(TARGETS, target), want, String(target));
});

test('ranking rows: bars never under 2 % and not rounded, percentages rounded halves upward', () => {
  const ranking = [
    { key: 'pop', name: 'Pop', p: 0.875 },
    { key: 'rock', name: 'Rock', p: 0.1206 },
    { key: 'classical', name: 'Classique', p: 0.0044 },
    { key: 'edm', name: 'EDM', p: 0.005, bar: 2 },
  ];
  const rows = rankRows(ranking, 'rock');
  assert.deepEqual(rows.map((r) => r.pct), ['88 %', '12 %', '0 %', '1 %']);
  assert.deepEqual(rows.map((r) => r.bar), [87.5, 12.06, 2, 2]);
  assert.deepEqual(rows.map((r) => r.current), [false, true, false, false]);
  assert.deepEqual(rankRows(null, 'pop'), []);
});

test('overlay lines for a job: the engine detail, else the page own, else the progress', () => {
  const cases = [
    [{ label: 'Auto-niveau · passe 2/4', detail: 'Cible -14 LUFS', progress: 0.5 }, 'Cible -10 LUFS', ['Auto-niveau · passe 2/4', 'Cible -14 LUFS']],
    [{ label: 'Rendu du master… 45 %', progress: 0.45 }, 'WAV 24-bit', ['Rendu du master… 45 %', 'WAV 24-bit']],
    [{ label: 'Décodage du fichier…', progress: 0.305 }, '', ['Décodage du fichier…', '31 %']],
    [{ label: 'Analyse du morceau…', progress: -1 }, '', ['Analyse du morceau…', '']],
    [{ label: '', progress: 0 }, '', ['Traitement…', '0 %']],
  ];
  for (const [job, own, [title, sub]] of cases) assert.deepEqual(jobOverlay(job, own), { title, sub }, job.label);
});

test('outcome texts of the export and of a failed job', () => {
  const cases = [
    [exportStatus({ ok: true, status: 'Exporté · -14.0 LUFS · -1.2 dBTP' }), 'Exporté · -14.0 LUFS · -1.2 dBTP'],
    [exportStatus({ ok: false, cancelled: true }), 'Export annulé'],
    [exportStatus({ ok: false, error: 'libmp3lame introuvable' }), 'Échec de l’export'],
    [exportStatus({ ok: false, error: 'disque plein', status: 'Échec de l’enregistrement' }), 'Échec de l’enregistrement'],
    [exportStatus(null), 'Échec de l’export'],
    [exportStatus({ ok: false, refused: true, error: 'Une tâche est déjà en cours' }), 'Une tâche est déjà en cours'],
    [jobFailStatus({ ok: false, error: 'Une tâche est déjà en cours' }, 'Auto-niveau'), 'Une tâche est déjà en cours'],
    [jobFailStatus({ ok: false, cancelled: true }, 'Auto-niveau'), 'Auto-niveau annulé'],
    [jobFailStatus(null, 'Analyse'), 'Analyse impossible'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

// The page's own first lines of each job come from the engine's texts (the engine's first
// /api/texts of the same job says the same).
test('the overlay\'s first lines of each job, from the engine\'s texts', () => {
  const cases = [
    [[TEXTS.analyse.title, TEXTS.analyse.detail], ['Analyse du morceau…', 'tempo · spectre · dynamique · stéréo']],
    [[TEXTS.autoLevel.title, TEXTS.autoLevel.detail.replace('{}', -14)], ['Auto-niveau · passe 1/4', 'Cible -14 LUFS']],
    [[TEXTS.export.title, TEXTS.export.kinds['24']], ['Rendu du master…', 'WAV 24-bit']],
    [[TEXTS.export.title, TEXTS.export.kinds['16']], ['Rendu du master…', 'WAV 16-bit']],
    [[TEXTS.export.title, TEXTS.export.kinds.mp3], ['Rendu du master…', 'MP3 320 kbps']],
    [[TEXTS.decode.title, TEXTS.busy], ['Décodage du fichier…', 'Une tâche est déjà en cours']],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
});

// The texts and choices of the assistant, auto-level and export screens, apart from the page:
// what the overlay shows for a job, the ranking rows, the target selector's choice and the
// outcome of an export.
import { fixed } from './fmt.js';
import shared from './schema.js';

// The engine's texts of its jobs (the first overlay lines of each job, the words it answers with).
export const TEXTS = shared.texts;

// Busy overlay lines for a running job. `job` is /api/texts' {label, detail?, progress};
// `ownSub` the detail of a job the page started itself ('' when none). The engine's detail wins,
// then the page's own, then the progress as a percentage.
export function jobOverlay(job, ownSub) {
  const title = job && typeof job.label === 'string' && job.label ? job.label : 'Traitement…';
  if (job && typeof job.detail === 'string' && job.detail) return { title, sub: job.detail };
  if (ownSub) return { title, sub: ownSub };
  const p = job && typeof job.progress === 'number' && job.progress >= 0 ? job.progress : -1;
  return { title, sub: p >= 0 ? fixed(p * 100, 0) + ' %' : '' };
}

// The target selector after a plan: the index of the option whose value is `target`, or, when
// there is none, the option to append ("<target> LUFS", hyphen-minus) at the end.
export function targetChoice(values, target) {
  const i = values.findIndex((v) => Number(v) === target);
  if (i >= 0) return { index: i, append: null };
  return { index: values.length, append: { value: String(target), text: String(target) + ' LUFS' } };
}

// Ranking rows: name, bar width (percent of the bar, never under 2, not rounded), percentage
// text, and whether the row is the chosen style.
export function rankRows(ranking, chosen) {
  return (ranking || []).map((r) => ({
    key: r.key,
    name: r.name,
    bar: typeof r.bar === 'number' ? r.bar : Math.max(2, r.p * 100),
    pct: fixed(r.p * 100, 0) + ' %',
    current: r.key === chosen,
  }));
}

// The status line after an export reply: the engine's own text when it gives one.
export function exportStatus(reply) {
  if (reply && typeof reply.status === 'string' && reply.status) return reply.status;
  if (reply && reply.refused && reply.error) return reply.error;
  if (reply && reply.cancelled) return TEXTS.exportCancelled;
  return TEXTS.exportFailed;
}

// The status line after an auto-level or assistant reply that brought no text.
export function jobFailStatus(reply, what) {
  if (reply && typeof reply.status === 'string' && reply.status) return reply.status;
  if (reply && reply.cancelled) return what + ' annulé';
  if (reply && reply.error) return reply.error;
  return what + ' impossible';
}

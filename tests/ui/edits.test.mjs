import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sendEdit, editsIdle, settings } from '../../src/ui/engine.js';
import { DEFAULT, assign } from '../../src/ui/model.js';

// A fake engine route: records each body and answers when told to.
function fakeFetch() {
  const calls = [];
  globalThis.fetch = (url, opt) =>
    new Promise((resolve) => {
      calls.push({ url, body: JSON.parse(opt.body), answer: (rev) => resolve(new Response(JSON.stringify({ rev }), { status: 200 })) });
    });
  return calls;
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test('a burst of knob edits sends one request in flight and one coalesced follow-up', async () => {
  const calls = fakeFetch();
  const state = DEFAULT();
  for (let i = 1; i <= 200; i++) {
    state.comp.thr = -i / 10;
    sendEdit({ comp: state.comp }, state);
    if (i === 100) {
      state.input = 3;
      sendEdit({ input: state.input }, state);
    }
  }
  assert.equal(calls.length, 1, 'one edit on its way');
  assert.equal(calls[0].url, '/api/settings');
  assert.equal(calls[0].body.comp.thr, -0.1);
  calls[0].answer(1);
  await settle();
  assert.equal(calls.length, 2, 'the rest merged into one request');
  assert.equal(calls[1].body.comp.thr, -20, 'the latest value wins');
  assert.equal(calls[1].body.input, 3, 'edits of other parts ride along');
  assert.equal(editsIdle(), false);
  calls[1].answer(2);
  await settle();
  assert.equal(calls.length, 2);
  assert.equal(editsIdle(), true);
  assert.equal(settings.rev, 2);
});

test('a failed edit does not stop the queue', async () => {
  const calls = [];
  globalThis.fetch = (url, opt) => {
    calls.push(JSON.parse(opt.body));
    return calls.length === 1
      ? Promise.resolve(new Response('{"ok":false,"error":"bad"}', { status: 400 }))
      : Promise.resolve(new Response('{"rev":5}', { status: 200 }));
  };
  const err = console.error;
  console.error = () => {};
  const state = DEFAULT();
  sendEdit({ input: 1 }, state);
  sendEdit({ input: 2 }, state);
  await settle();
  await settle();
  console.error = err;
  assert.equal(calls.length, 2);
  assert.equal(editsIdle(), true);
});

test('assign merges known keys only, lists by index', () => {
  const s = DEFAULT();
  const bands = s.eq.bands;
  assign(s, { extra: 1, eq: { bands: [{ g: 2 }, { g: -1 }, {}, { f: 5000 }, {}, { g: 9 }] }, lim: { gain: 6 } });
  assert.equal(s.extra, undefined);
  assert.equal(s.eq.bands, bands, 'sub-records are kept, not replaced');
  assert.equal(bands.length, 5);
  assert.deepEqual(bands.map((b) => b.g), [2, -1, 0, 0, 0]);
  assert.equal(bands[3].f, 5000);
  assert.equal(s.lim.gain, 6);
});

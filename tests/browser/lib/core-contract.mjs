// What the page relies on from the core's five functions, as one table of calls with the result
// and the events each gives while it runs. core.test.mjs runs the table against the real core and
// against the page tests' scripted core (app-fake-glue.js), so the copy cannot drift from the
// core it stands in for: its texts, its refusals and the order of its events.
//
// The pages run tests/browser/core_fixture/page.js, which records every event in window.coreEvents.
import assert from 'node:assert/strict';
import { FINGERPRINT } from './page.mjs';

/** What the core reports when korvexDisconnect ends its session. */
export const CLOSED_BY_DISCONNECT = 'securechannel: reading frame header: securechannel: channel is closed or broken';

/**
 * One call each. `args` and `result` may be functions of the identity the table generated last
 * ({hex, fingerprint}); `result` may be an object of RegExps for generated values; `check` sees
 * the result and that identity before a generated one replaces it.
 * @typedef {{call: string, args: unknown[]|Function, result: unknown, events: unknown[][], note: string,
 *   check?: Function}} Step
 */

/** Before any identity: a join is refused, the rest does nothing. */
const withoutIdentity = [
  {
    note: 'load a refused export',
    call: 'korvexLoadIdentity',
    args: ['zz'],
    result: { error: 'identity is not valid hex' },
    events: [],
  },
  {
    note: 'connect without an identity',
    call: 'korvexConnect',
    args: ['ws://127.0.0.1:9/ws', 'room', ''],
    result: null,
    events: [['error', 'call korvexInit first']],
  },
  { note: 'send without a session', call: 'korvexSend', args: ['nobody'], result: null, events: [] },
  { note: 'disconnect without a session', call: 'korvexDisconnect', args: [], result: null, events: [] },
];

/** Identities: the refusals with their texts, a fresh one, and loading it back in either case. */
const identities = [
  ...[
    ['abc', 'identity is not valid hex'],
    [`${'ab'.repeat(95)}ag`, 'identity is not valid hex'],
    [` ${'ab'.repeat(95)}a`, 'identity is not valid hex'],
    ['ab'.repeat(47), 'securechannel: private identity has length 47, want 96'],
    ['ab'.repeat(97), 'securechannel: private identity has length 97, want 96'],
    ['', 'securechannel: private identity has length 0, want 96'],
  ].map(([hex, error]) => ({
    note: `load ${JSON.stringify(hex.slice(0, 8))}… (${hex.length})`,
    call: 'korvexLoadIdentity',
    args: [hex],
    result: { error },
    events: [],
  })),
  {
    note: 'generate',
    call: 'korvexGenerateIdentity',
    args: [],
    result: { hex: /^[0-9a-f]{192}$/, fingerprint: FINGERPRINT },
    events: [],
  },
  {
    note: 'load the generated export',
    call: 'korvexLoadIdentity',
    args: (id) => [id.hex],
    result: (id) => ({ fingerprint: id.fingerprint }),
    events: [],
  },
  {
    note: 'load it in upper case',
    call: 'korvexLoadIdentity',
    args: (id) => [id.hex.toUpperCase()],
    result: (id) => ({ fingerprint: id.fingerprint }),
    events: [],
  },
  {
    note: 'generate another',
    call: 'korvexGenerateIdentity',
    args: [],
    result: { hex: /^[0-9a-f]{192}$/, fingerprint: FINGERPRINT },
    events: [],
    check: (got, id) => assert.notEqual(got.fingerprint, id.fingerprint, 'a second identity is another'),
  },
];

/** Joins: an empty room is refused; a join starts with "connecting"; a disconnect abandons it silently. */
const joins = (relay, room) => [
  ...['', '   ', '\t\n'].map((r) => ({
    note: `connect to room ${JSON.stringify(r)}`,
    call: 'korvexConnect',
    args: [relay, r, ''],
    result: null,
    events: [['error', 'please enter a room name']],
  })),
  { note: 'connect', call: 'korvexConnect', args: [relay, room, ''], result: null, events: [['status', 'connecting']] },
  { note: 'disconnect a pending join', call: 'korvexDisconnect', args: [], result: null, events: [] },
];

/** A secured session: a send reports itself, an oversized one is dropped with a notice, Leave closes. */
const session = [
  {
    note: 'send',
    call: 'korvexSend',
    args: ['hello <b>&</b> ☃'],
    result: null,
    events: [['message', 'hello <b>&</b> ☃', 'out']],
  },
  // The limit counts UTF-8 bytes: 349,526 three-byte characters are 1,048,578 bytes, two over 1 MiB.
  {
    note: 'send over the limit',
    call: 'korvexSend',
    args: ['☃'.repeat(349526)],
    result: null,
    events: [['notice', 'message-too-large', '1048578']],
  },
  {
    note: 'disconnect the session',
    call: 'korvexDisconnect',
    args: [],
    result: null,
    events: [['status', 'closed', CLOSED_BY_DISCONNECT, '']],
  },
  { note: 'send after the session', call: 'korvexSend', args: ['nobody'], result: null, events: [] },
  { note: 'disconnect again', call: 'korvexDisconnect', args: [], result: null, events: [] },
];

/** Runs one call in the page; its result and the events emitted while it ran. */
function call(page, name, args) {
  return page.evaluate(
    ([n, a]) => {
      const before = window.coreEvents.length;
      const result = window[n](...a);
      // Long texts are shown by length only.
      const events = window.coreEvents.slice(before).map((e) => e.map((x) => (x.length > 100 ? `<${x.length}>` : x)));
      return { result: result === undefined ? null : result, events };
    },
    [name, args]
  );
}

/** Compares a result with what the table wants, RegExp members matching strings. */
function checkResult(got, want, note) {
  if (want && typeof want === 'object' && Object.values(want).some((v) => v instanceof RegExp)) {
    assert.deepEqual(Object.keys(got || {}).sort(), Object.keys(want).sort(), note);
    for (const [k, v] of Object.entries(want)) assert.match(got[k], v, `${note}: ${k}`);
    return;
  }
  assert.deepEqual(got, want, note);
}

async function runSteps(page, steps, id) {
  for (const s of steps) {
    const args = typeof s.args === 'function' ? s.args(id) : s.args;
    const got = await call(page, s.call, args);
    checkResult(got.result, typeof s.result === 'function' ? s.result(id) : s.result, s.note);
    assert.deepEqual(got.events, s.events, `${s.note}: events`);
    s.check?.(got.result, id);
    if (s.call === 'korvexGenerateIdentity') Object.assign(id, got.result);
  }
}

/**
 * Runs the whole table in a page whose core has just said "ready".
 * @param {import('playwright-core').Page} page
 * @param {{relay: string, room: string, secure: () => Promise<string>}} how  a relay address and a
 *   room for the join step; `secure` joins a room as the waiting side and brings the core into a
 *   secured session with a peer it sees for the first time, and returns that peer's fingerprint
 */
export async function runCoreContract(page, { relay, room, secure }) {
  const id = {};
  await runSteps(page, withoutIdentity, id);
  await runSteps(page, identities, id);
  await runSteps(page, joins(relay, room), id);
  const before = await page.evaluate(() => window.coreEvents.length);
  const peer = await secure();
  const joined = await page.evaluate((n) => window.coreEvents.slice(n), before);
  assert.deepEqual(
    joined,
    [
      ['status', 'connecting'],
      ['status', 'waiting'],
      ['status', 'paired', 'server'],
      ['peer', peer, 'tofu'],
      ['status', 'secured', 'server'],
    ],
    'a join, from "connecting" to "secured"'
  );
  await runSteps(page, session, id);
}

// quillmar-chat's exit statuses 1 to 6, each provoked by the smallest setup that reaches it, in one table.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { relayMissing } from '../browser/lib/harness.mjs';
import { chatMissing, relayAndHomes, startChat, is } from './chatproc.mjs';
import { gate } from '../lib/needs.mjs';

// A well-formed fingerprint no generated identity has (one in 2^64).
const nobody = '0000-0000-0000-0000';

describe('exit statuses', { skip: gate(relayMissing(), chatMissing()) }, () => {
  const { person, relayArgs } = relayAndHomes();
  // Every process ends by itself within seconds; one that hangs is killed at 30 s and its
  // "SIGKILL" fails the row.
  const chat = (dir, args) => startChat(dir, args, { input: 'ignore', timeoutMs: 30000 });

  /**
   * A peer waits in room (the server of the handshake); a client whose -expect names someone
   * else joins, refuses the server's identity and leaves mid-handshake.
   * @returns {{waiter: object, refuser: object}} both started; waiter is waiting
   */
  async function refusedHandshake(room) {
    const waiter = chat(person(), [...relayArgs(), '-wait', '30', room]);
    await waiter.next(is.status('waiting'));
    const refuser = chat(person(), [...relayArgs(), '-expect', nobody, room]);
    return { waiter, refuser };
  }

  // Each row returns the process whose status it checks, and what that process said: the JSON
  // error's detail, or standard error when it stopped before its first event. The text ties the
  // status to the cause the row means, so a row cannot pass through another path to the same
  // number.
  const rows = [
    {
      status: 1,
      name: 'failure: the waiting peer whose client abandons the handshake',
      async run() {
        const { waiter, refuser } = await refusedHandshake('abandoned');
        await refuser.exit;
        return waiter;
      },
      said: /^securechannel: reading handshake: /,
    },
    {
      status: 2,
      name: 'usage: an unknown option',
      run: async () => chat(person(), ['-no-such-option', 'room']),
      said: /^quillmar-chat: unknown option -no-such-option /,
    },
    {
      status: 3,
      name: 'relay unreachable: nothing listens on the loopback port',
      run: async () => chat(person(), ['-relay', 'ws://127.0.0.1:1/ws', 'room']),
      said: /^relay: websocket error$/,
    },
    {
      status: 4,
      name: 'trust failure: -expect names someone other than the real peer',
      async run() {
        const { waiter, refuser } = await refusedHandshake('expect-other');
        await waiter.exit;
        return refuser;
      },
      said: new RegExp(`^securechannel: server fingerprint \\S+ does not match expected ${nobody}$`),
    },
    {
      status: 5,
      name: 'timeout: -timeout passes with no peer in the room',
      run: async () => chat(person(), [...relayArgs(), '-timeout', '0.5', 'nobody-comes']),
      said: /^timed out after 0.5 s without a secured conversation$/,
    },
    {
      // Checked before the relay is called: an unreachable one would be 3.
      status: 6,
      name: 'identity file: neither a vault record nor hex',
      async run() {
        const dir = person();
        fs.writeFileSync(path.join(dir, 'identity.json'), 'not an identity\n', { mode: 0o600 });
        return chat(dir, ['-relay', 'ws://127.0.0.1:1/ws', 'room']);
      },
      said: /^quillmar-chat: identity file \S+ is neither a vault record nor hex$/,
    },
  ];

  for (const row of rows) {
    test(`${row.status}, ${row.name}`, async () => {
      const proc = await row.run();
      const ended = await proc.exit;
      assert.equal(typeof ended, 'number', `ended by ${ended}, not an exit; stderr:\n${proc.stderr()}`);
      assert.equal(ended, row.status, `stderr:\n${proc.stderr()}`);
      const error = proc.events.find(is.status('error'));
      assert.match(error ? error.detail : proc.stderr().trimEnd(), row.said);
    });
  }
});

// quillmar-chat against quillmar-chat through a real relay: scripted sends that arrive before the leave, JSON events, pins and IDENTITY CHANGED, exit statuses.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { relayMissing } from '../browser/lib/harness.mjs';
import { chatMissing, chatPath, home, relayAndHomes, startChat, is } from './chatproc.mjs';
import { gate } from '../lib/needs.mjs';

describe('terminal to terminal', { skip: gate(relayMissing(), chatMissing()) }, () => {
  const { person, relayArgs: relayFlags } = relayAndHomes();

  test('-send texts reach a waiting peer before the sender leaves; pins hold across runs', async () => {
    const a = person();
    const b = person();
    const relayArgs = relayFlags();
    // A waits (server role) and keeps listening; B joins, sends two texts and leaves at once.
    const alice = startChat(a, [...relayArgs, '-wait', '30', 'room-one'], { input: 'ignore', encrypted: true });
    const aliceId = await alice.next(is.identity());
    assert.equal(aliceId.created, 'true');
    assert.match(alice.stderr(), /created a new identity in /);
    await alice.next(is.status('waiting'));
    const bob = startChat(b, [...relayArgs, '-send', 'first', '-send', 'second ✓', 'room-one']);
    const bobPeer = await bob.next(is.peer());
    assert.equal(bobPeer.fingerprint, aliceId.fingerprint);
    assert.deepEqual([bobPeer.trust, bobPeer.pin], ['tofu', 'new']);
    assert.equal((await bob.next(is.status('secured'))).detail, 'client');
    assert.equal(await bob.exit, 0);
    assert.deepEqual(
      bob.events.filter((e) => e.event === 'message').map((e) => [e.direction, e.text]),
      [
        ['out', 'first'],
        ['out', 'second ✓'],
      ]
    );
    // Alice got both, then saw Bob leave, and ended before her 30 seconds.
    await alice.next(is.message('in', 'second ✓'));
    assert.equal(await alice.exit, 0);
    assert.deepEqual(
      alice.events.filter((e) => e.event === 'message').map((e) => e.text),
      ['first', 'second ✓']
    );
    assert.equal(alice.events.find(is.status('closed')).by, 'peer');
    for (const e of alice.events) assert.match(e.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$/);

    // The page's pin record, beside the identity file.
    const pins = JSON.parse(fs.readFileSync(path.join(b, 'pins.json'), 'utf8'));
    assert.deepEqual(Object.keys(pins), ['room:room-one']);
    assert.equal(pins['room:room-one'].length, 3208);

    // Same two identities again: the pin is known. Then Alice's identity is
    // replaced: Bob, as client of that room, refuses it.
    const again = startChat(a, [...relayArgs, '-wait', '30', 'room-one'], { input: 'ignore', encrypted: true });
    await again.next(is.status('waiting'));
    const bob2 = startChat(b, [...relayArgs, 'room-one'], { input: 'ignore' });
    assert.equal((await bob2.next(is.peer())).pin, 'known');
    assert.equal(await bob2.exit, 0);
    assert.equal(await again.exit, 0);

    const m = person();
    const mallory = startChat(m, [...relayArgs, '-wait', '30', 'room-one'], { input: 'ignore' });
    const malloryId = await mallory.next(is.identity());
    await mallory.next(is.status('waiting'));
    const bob3 = startChat(b, [...relayArgs, '-send', 'secret', 'room-one']);
    const refused = await bob3.next(is.status('error'));
    assert.match(
      refused.detail,
      /^securechannel: IDENTITY CHANGED for "room:room-one" — pinned (\S+), presented (\S+);/
    );
    assert.equal(refused.detail.match(/presented (\S+);/)[1], malloryId.fingerprint);
    assert.equal(await bob3.exit, 4);
    assert.equal(bob3.events.filter((e) => e.event === 'message').length, 0);
    // The far side of a refused handshake sees only its connection end: a failure (1), not a
    // trust failure of its own (4).
    assert.equal(await mallory.exit, 1);

    // The pin holds in the server role too: Bob waits, Mallory joins as client.
    assert.equal(alice.events.find(is.peer()).pin, 'new');
    const bob4 = startChat(b, [...relayArgs, '-wait', '30', 'room-one'], { input: 'ignore' });
    await bob4.next(is.status('waiting'));
    const mallory2 = startChat(m, [...relayArgs, '-send', 'hi', 'room-one']);
    const refusedAsServer = await bob4.next(is.status('error'));
    assert.match(
      refusedAsServer.detail,
      /^securechannel: client rejected by policy: securechannel: IDENTITY CHANGED for "room:room-one"/
    );
    assert.equal(await bob4.exit, 4);
    assert.equal(await mallory2.exit, 1);
  });

  test('standard input lines are messages; -expect checks the peer in either role', async () => {
    const a = person();
    const b = person();
    const relayArgs = relayFlags();
    const alice = startChat(a, [...relayArgs, '-wait', '30', 'room-two']);
    const aliceId = await alice.next(is.identity());
    await alice.next(is.status('waiting'));
    const bob = startChat(b, [...relayArgs, '-expect', aliceId.fingerprint.toUpperCase(), 'room-two']);
    const bobPeer = await bob.next(is.peer());
    assert.deepEqual([bobPeer.trust, bobPeer.pin], ['verified', 'none']);
    const bobId = bob.events.find(is.identity());
    bob.write('hello from stdin\nsecond line\n');
    await alice.next(is.message('in', 'second line'));
    alice.write('reply\n');
    await bob.next(is.message('in', 'reply'));
    bob.end();
    assert.equal(await bob.exit, 0);
    assert.equal(await alice.exit, 0);
    assert.equal(alice.events.find(is.peer()).fingerprint, bobId.fingerprint);

    // A server that expects someone else refuses the client before it is secured.
    const carol = startChat(person(), [...relayArgs, '-expect', aliceId.fingerprint, 'room-three'], {
      input: 'ignore',
    });
    await carol.next(is.status('waiting'));
    const dave = startChat(person(), [...relayArgs, 'room-three'], { input: 'ignore' });
    const err = await carol.next(is.status('error'));
    assert.equal(
      err.detail,
      'securechannel: client rejected by policy: client fingerprint does not match the expected value'
    );
    assert.equal(await carol.exit, 4);
    assert.equal(await dave.exit, 1);
  });

  test('relay refusals and timeouts have their own exit statuses', async () => {
    const relayArgs = relayFlags();
    // Two that stay (nothing to send, listening for 30 s), and a third.
    const a = startChat(person(), [...relayArgs, '-wait', '30', 'full'], { input: 'ignore' });
    await a.next(is.status('waiting'));
    const b = startChat(person(), [...relayArgs, '-wait', '30', 'full'], { input: 'ignore' });
    await b.next(is.status('secured'));
    const c = startChat(person(), [...relayArgs, 'full'], { input: 'ignore' });
    assert.equal((await c.next(is.status('error'))).detail, 'relay: room is full');
    assert.equal(await c.exit, 3);
    a.kill();
    b.kill();
    assert.deepEqual(await Promise.all([a.exit, b.exit]), ['SIGKILL', 'SIGKILL']);

    const lonely = startChat(person(), [...relayArgs, '-timeout', '0.5', 'nobody-comes'], { input: 'ignore' });
    assert.match((await lonely.next(is.status('error'))).detail, /^timed out after 0.5 s/);
    assert.equal(await lonely.exit, 5);

    const closed = startChat(person(), ['-relay', 'ws://127.0.0.1:1/ws', 'x'], { input: 'ignore' });
    const e = await closed.next(is.status('error'));
    assert.equal(e.detail, 'relay: websocket error');
    assert.match(e.cause, /refused/i);
    assert.equal(await closed.exit, 3);
  });
});

describe('command line and identity file', { skip: gate(chatMissing()) }, () => {
  const run = (args, env = {}) =>
    spawnSync(chatPath, args, {
      env: { ...process.env, QUILLMAR_PASSPHRASE: 'terminal passphrase', ...env },
      encoding: 'utf8',
      timeout: 30000,
    });

  test('--help, bad usage and an identity file others can read', () => {
    const help = run(['--help']);
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^usage: quillmar-chat \[options\] \[LINK \| ROOM\]/);
    for (const flag of ['-relay', '-new', '-expect', '-safety', '-send', '-wait', '-json', '-identity', '-insecure']) {
      assert.match(help.stdout, new RegExp(`\\n  ${flag} `));
    }
    const bad = run(['-wait', 'later', 'room']);
    assert.equal(bad.status, 2);
    assert.equal(bad.stderr, 'quillmar-chat: -wait wants a number of seconds, got "later"\n');

    const dir = home();
    try {
      const file = path.join(dir, 'id.json');
      // Created on first use (the relay is unreachable: exit 3 after the identity exists).
      const first = run(['-identity', file, '-relay', 'ws://127.0.0.1:1/ws', '-json', 'r']);
      assert.equal(first.status, 3, first.stderr);
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      fs.chmodSync(file, 0o644);
      const open = run(['-identity', file, 'r']);
      assert.equal(open.status, 6);
      assert.equal(
        open.stderr,
        `quillmar-chat: identity file ${file} is open to other users (mode 0644); make it private with: chmod 600 ${file}\n`
      );
      fs.chmodSync(file, 0o600);
      const wrong = run(['-identity', file, 'r'], { QUILLMAR_PASSPHRASE: 'not it at all' });
      assert.equal(wrong.status, 6);
      assert.equal(wrong.stderr, `quillmar-chat: wrong passphrase for identity file ${file}\n`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

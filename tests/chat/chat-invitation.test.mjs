// quillmar-chat's invitations and safety codes through a real relay: -new's link verifies both people in either
// role, a link that names someone else or proves a wrong secret ends with the trust status, -safety checks the code.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { relayMissing } from '../browser/lib/harness.mjs';
import { chatMissing, relayAndHomes, startChat, is } from './chatproc.mjs';
import { gate } from '../lib/needs.mjs';

// The session's own texts (core/room_session.h, chat/app.h).
const LINK_MISMATCH = 'This link belongs to someone else: the person who answered is not the one who made the link.';
const PROOF_WRONG = 'The other person showed a wrong proof of your link: the conversation was ended.';
const SAFETY_MISMATCH = 'The safety code does not match the one you were given:';

const link = (result) => (e) => e.event === 'link' && e.result === result;
const FIELD = 22; // base64url of 16 bytes

/**
 * A loopback port in front of the relay that holds every connection until release(): a peer
 * pointed at it arrives after one that went to the relay directly, so the test chooses who waits
 * (the handshake's server) and who comes second (its client).
 * @returns {Promise<{url: string, release: () => void, close: () => void}>}
 */
async function heldDoor(relayUrl) {
  const { hostname, port } = new URL(relayUrl);
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const sockets = new Set();
  const server = net.createServer(async (inbound) => {
    sockets.add(inbound);
    inbound.pause();
    inbound.on('error', () => {});
    await released;
    const outbound = net.connect(Number(port), hostname);
    sockets.add(outbound);
    outbound.on('error', () => inbound.destroy());
    inbound.pipe(outbound).pipe(inbound);
    inbound.resume();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();
  return {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    release,
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

/** The link with one character of its commitment (0) or secret (1) replaced, still well formed. */
function changed(url, field) {
  const at = url.length - (2 - field) * (FIELD + 1) + 1;
  const c = url[at] === 'A' ? 'B' : 'A';
  return url.slice(0, at) + c + url.slice(at + 1);
}

describe('invitations and safety codes', { skip: gate(relayMissing(), chatMissing()) }, () => {
  const { person, relayArgs } = relayAndHomes();

  /**
   * An inviter (-new, inviterArgs) and a joiner that opens its link (joinerArgs, the link passed
   * through mangle), the inviter waiting first (the handshake's server) or arriving second.
   * @returns {Promise<{inviter: object, joiner: object, url: string, joinerHome: string}>}
   */
  async function meet(inviterFirst, inviterArgs, joinerArgs, mangle = (u) => u) {
    const relay = relayArgs()[1];
    const door = inviterFirst ? null : await heldDoor(relay);
    const inviter = startChat(person(), ['-relay', door ? door.url : relay, '-new', ...inviterArgs], {
      input: 'ignore',
      timeoutMs: 30000,
    });
    const { url } = await inviter.next((e) => e.event === 'link' && e.url);
    // The relay the link names is the door's: the joiner goes to the relay itself.
    const joinerHome = person();
    if (inviterFirst) await inviter.next(is.status('waiting'));
    const joiner = startChat(joinerHome, ['-relay', relay, ...joinerArgs, mangle(url)], {
      input: 'ignore',
      timeoutMs: 30000,
    });
    if (door) {
      await joiner.next(is.status('waiting'));
      door.release();
      inviter.exit.then(() => door.close());
    }
    return { inviter, joiner, url, joinerHome };
  }

  for (const inviterFirst of [true, false]) {
    const roles = inviterFirst ? { inviter: 'server', joiner: 'client' } : { inviter: 'client', joiner: 'server' };
    test(`one link verifies both people (inviter as ${roles.inviter})`, async () => {
      // The inviter sends, learns the joiner proved the link, then leaves; the joiner listens.
      const { inviter, joiner, url } = await meet(inviterFirst, ['-send', 'hello'], ['-wait', '20']);
      assert.match(url, new RegExp(`/app#[a-z0-9]{15}~[\\w-]{${FIELD}}~[\\w-]{${FIELD}}$`));
      assert.deepEqual(await Promise.all([inviter.exit, joiner.exit]), [0, 0], inviter.stderr() + joiner.stderr());
      assert.ok(inviter.events.find(link('proved')), JSON.stringify(inviter.events));
      assert.ok(joiner.events.find(link('matched')), JSON.stringify(joiner.events));
      assert.equal(inviter.events.find(is.status('secured')).detail, roles.inviter);
      assert.equal(joiner.events.find(is.status('secured')).detail, roles.joiner);
      assert.ok(joiner.events.find(is.message('in', 'hello')));
      // The inviter learnt the outcome before it left.
      const at = (pred) => inviter.events.findIndex(pred);
      assert.ok(at(is.peer()) < at(link('proved')) && at(link('proved')) < at(is.status('closed')));
      // The same safety code on both sides: eight groups of five digits.
      const codes = [inviter, joiner].map((p) => p.events.find(is.peer()).safety);
      assert.match(codes[0], /^\d{5}( \d{5}){7}$/);
      assert.equal(codes[0], codes[1]);
    });
  }

  // Each row: which field of the link changes, and who must end with the trust status.
  const refusals = [
    { field: 0, inviterFirst: true, who: 'joiner', says: LINK_MISMATCH },
    { field: 0, inviterFirst: false, who: 'joiner', says: LINK_MISMATCH },
    { field: 1, inviterFirst: true, who: 'inviter', says: PROOF_WRONG },
    { field: 1, inviterFirst: false, who: 'inviter', says: PROOF_WRONG },
  ];
  for (const r of refusals) {
    const what = r.field === 0 ? 'commitment' : 'secret';
    test(`a link with one changed character of its ${what} ends with status 4 for the ${r.who} (inviter ${
      r.inviterFirst ? 'first' : 'second'
    })`, async () => {
      const { inviter, joiner, joinerHome } = await meet(
        r.inviterFirst,
        ['-wait', '20'],
        ['-send', 'not for them', '-wait', '20'],
        (u) => changed(u, r.field)
      );
      const ends = { inviter, joiner };
      const refuser = ends[r.who];
      assert.equal(await refuser.exit, 4, refuser.stderr());
      const err = refuser.events.find(is.status('error'));
      assert.ok(err.detail.includes(r.says), err.detail);
      await Promise.all([inviter.exit, joiner.exit]);
      assert.equal(inviter.events.find(link('proved')), undefined);
      if (r.field === 0) {
        // Refused before anything about the joiner is revealed: no text sent, nothing pinned.
        assert.equal(joiner.events.find(is.peer()), undefined);
        assert.equal(joiner.events.filter((e) => e.event === 'message').length, 0);
        assert.equal(fs.existsSync(path.join(joinerHome, 'pins.json')), false);
        assert.notEqual(await inviter.exit, 4);
      }
    });
  }

  test('-safety: the right code marks the peer verified in person, a wrong one ends with status 4', async () => {
    const a = person();
    const b = person();
    const relay = relayArgs();
    const pair = async (room, bArgs) => {
      const waiter = startChat(a, [...relay, '-wait', '20', room], { input: 'ignore', timeoutMs: 30000 });
      await waiter.next(is.status('waiting'));
      const joiner = startChat(b, [...relay, ...bArgs, room], { timeoutMs: 30000 });
      return { waiter, joiner };
    };
    // The code depends on the two identities only: learnt once, it holds in any room.
    const first = await pair('safety-1', ['-send', 'hi']);
    const code = (await first.joiner.next(is.peer())).safety;
    assert.equal((await first.waiter.next(is.peer())).safety, code);
    assert.deepEqual(await Promise.all([first.joiner.exit, first.waiter.exit]), [0, 0]);

    const right = await pair('safety-2', ['-safety', code.replaceAll(' ', '-'), '-send', 'checked']);
    await right.joiner.next((e) => e.event === 'safety' && e.result === 'matched');
    await right.waiter.next(is.message('in', 'checked'));
    assert.deepEqual(await Promise.all([right.joiner.exit, right.waiter.exit]), [0, 0]);

    const last = code.at(-1) === '9' ? '0' : String(Number(code.at(-1)) + 1);
    const wrong = await pair('safety-3', ['-safety', code.slice(0, -1) + last, '-send', 'secret']);
    assert.equal(await wrong.joiner.exit, 4, wrong.joiner.stderr());
    assert.ok(wrong.joiner.events.find(is.status('error')).detail.startsWith(SAFETY_MISMATCH));
    assert.equal(
      wrong.joiner.events.find((e) => e.event === 'safety'),
      undefined
    );
    await wrong.waiter.exit;
    assert.equal(wrong.waiter.events.filter((e) => e.event === 'message').length, 0);
    // The pin this run made for the room is taken back; the earlier rooms' stay.
    const pins = JSON.parse(fs.readFileSync(path.join(b, 'pins.json'), 'utf8'));
    assert.deepEqual(Object.keys(pins).sort(), ['room:safety-1', 'room:safety-2']);
  });
});

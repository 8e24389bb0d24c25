// The terminal peer and the browser page in Chromium through a real relay, in both roles: fingerprints, messages both ways, leaving.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { relayMissing } from './lib/harness.mjs';
import { coreMissing, startRelayAndBrowser, stopRelayAndBrowser } from './app-support.mjs';
import { send, setUp, waitBubble } from './lib/page.mjs';
import { INVITE_FRAGMENT, ROOM_CODE } from './lib/sources.mjs';
import { chatMissing, home, startChat, is } from '../chat/chatproc.mjs';
import { gate } from '../lib/needs.mjs';

const VERIFIED_LINK =
  '✓ Verified by your link — this is the person your invitation link went to (or came from). End-to-end encrypted.';
/** The terminal's report of what became of an invitation. */
const linkResult = () => (e) => e.event === 'link' && e.result;

describe('terminal and page', { skip: gate(relayMissing(), coreMissing(), chatMissing()) }, () => {
  let relay;
  let assets;
  let browser;
  const homes = [];
  before(async () => {
    ({ assets, relay, browser } = await startRelayAndBrowser());
  });
  after(async () => {
    await stopRelayAndBrowser({ assets, relay, browser });
    for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
  });

  test('the page waits, the terminal opens its link (terminal as client)', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${relay.url}/app`);
    await setUp(page, 'page passphrase');
    await page.waitForFunction(() => document.getElementById('share-url').value.includes('#'));
    const link = await page.inputValue('#share-url');
    const dir = home();
    homes.push(dir);
    const term = startChat(dir, [link]);
    const id = await term.next(is.identity());
    assert.equal((await term.next(is.status('secured'))).detail, 'client');
    const peer = term.events.find(is.peer());
    assert.equal(peer.fingerprint, await page.textContent('#local-fp'));
    assert.deepEqual([peer.trust, peer.pin], ['tofu', 'new']);
    await page.waitForFunction((fp) => document.getElementById('peer-fp').textContent === fp, id.fingerprint);
    // The page's link is an invitation: each proves the other.
    assert.equal((await term.next(linkResult())).result, 'matched');
    await page.waitForFunction((t) => document.getElementById('verify-note').textContent === t, VERIFIED_LINK);

    await send(page, 'hello terminal <b>');
    await term.next(is.message('in', 'hello terminal <b>'));
    term.write('hello page ✓\n');
    await waitBubble(page, 'in', 'hello page ✓');
    // Leaving from the terminal: what was written last still arrives.
    term.write('bye\n');
    term.end();
    assert.equal(await term.exit, 0);
    await waitBubble(page, 'in', 'bye');
    await page.waitForFunction(() => !document.getElementById('lobby').hidden);
    await context.close();
  });

  test('the terminal makes the room, the page opens the link (terminal as server)', async () => {
    const dir = home();
    homes.push(dir);
    const term = startChat(dir, ['-new', '-relay', `${relay.wsUrl}/ws`, '-send', 'welcome', '-wait', '60'], {
      input: 'ignore',
    });
    const linkEvent = await term.next((e) => e.event === 'link' && e.url);
    // The terminal makes codes and invitations of the same shape as the page's own.
    assert.match(linkEvent.room, ROOM_CODE);
    const fragment = linkEvent.url.slice(`${relay.url}/app#`.length);
    assert.equal(linkEvent.url, `${relay.url}/app#${fragment}`);
    assert.match(fragment, INVITE_FRAGMENT);
    assert.equal(fragment.split('~')[0], linkEvent.room);
    await term.next(is.status('waiting'));

    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(linkEvent.url);
    await setUp(page, 'page passphrase');
    assert.equal((await term.next(is.status('secured'))).detail, 'server');
    await waitBubble(page, 'in', 'welcome');
    assert.equal(term.events.find(is.peer()).fingerprint, await page.textContent('#local-fp'));
    assert.equal((await term.next(linkResult())).result, 'proved');
    await page.waitForFunction((t) => document.getElementById('verify-note').textContent === t, VERIFIED_LINK);
    await send(page, 'thanks');
    await term.next(is.message('in', 'thanks'));
    // The page leaves: the terminal's wait ends with it.
    await page.click('#disconnect');
    assert.equal(await term.exit, 0);
    assert.equal(term.events.find(is.status('closed')).by, 'peer');
    await context.close();
  });
});

// Messenger page controller in Chromium with a scripted stand-in for the core: rooms, connect, events, controls.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startAppServer, calls, connects, settle, screenshots, sri, emptyWasm } from './app-support.mjs';
import { launch } from './lib/harness.mjs';
import {
  holdCore,
  openPage,
  setUp,
  status,
  bubbles,
  visibleViews,
  waitForUnlockScreen,
  CONNECTING_RELAY,
  LOADING_CORE,
  PEER_LEFT,
  SECURED,
  WAITING,
  YOU_LEFT,
} from './lib/page.mjs';
import { ROOM_CODE } from './lib/sources.mjs';
import { CLOSED_BY_DISCONNECT } from './lib/core-contract.mjs';

let browser;
let server;

before(async () => {
  browser = await launch();
  server = await startAppServer();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** Opens the hosted page (optionally with a fragment) and sets up an identity. */
async function ready(fragment = '') {
  const opened = await openPage(browser, `${server.url}/app${fragment}`);
  await setUp(opened.page, 'correct horse battery');
  return opened;
}

describe('hosted page', () => {
  test('first visit writes a fresh code into the fragment and starts exactly one connect', async () => {
    const { page, context, problems } = await ready();
    await settle(page);
    const all = await calls(page);
    const conn = all.filter((c) => c[0] === 'korvexConnect');
    assert.equal(conn.length, 1, JSON.stringify(all));
    const [, relay, room, expected] = conn[0];
    assert.equal(relay, `ws://127.0.0.1:${server.port}/ws`);
    assert.match(room, ROOM_CODE);
    assert.equal(expected, '');
    // The page ends its own session before every join.
    assert.deepEqual(
      all.slice(-2).map((c) => c[0]),
      ['korvexDisconnect', 'korvexConnect']
    );
    assert.equal(await page.evaluate(() => location.hash), `#${room}`);
    assert.equal(await page.inputValue('#share-url'), `${server.url}/app#${room}`);
    assert.deepEqual(await visibleViews(page), ['lobby']);
    assert.deepEqual(await status(page, 'lobby-status'), { text: CONNECTING_RELAY, kind: '' });
    const fp = await page.evaluate(() => window.__fake.fingerprintOf(window.__fake.current));
    assert.equal(await page.textContent('#local-fp'), fp);
    assert.equal(await page.inputValue('#pass'), '');
    assert.equal(await page.inputValue('#pass2'), '');
    assert.equal(await page.isHidden('#share'), true, 'no share sheet in headless Chromium');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('fresh codes are 15 characters of the alphabet and differ', async () => {
    const { page, context } = await ready();
    const codes = new Set();
    for (let i = 0; i < 20; i++) {
      await page.click('#new-convo');
      codes.add(await page.evaluate(() => location.hash.slice(1)));
    }
    assert.equal(codes.size, 20);
    for (const c of codes) assert.match(c, ROOM_CODE);
    await context.close();
  });

  test('a link with a fragment joins that room and keeps its code', async () => {
    const cases = [
      ['#k3m9pq2r7stvwxy', 'k3m9pq2r7stvwxy'],
      ['#caf%C3%A9%20room', 'café room'],
      // Not valid percent-encoding: used as it stands, so both ends of the link still meet.
      ['#50%zz', '50%zz'],
    ];
    for (const [fragment, room] of cases) {
      const { page, context } = await ready(fragment);
      await settle(page);
      const conn = await connects(page);
      assert.equal(conn.length, 1, fragment);
      assert.equal(conn[0][2], room, fragment);
      assert.equal(await page.evaluate(() => location.hash), fragment);
      await context.close();
    }
  });

  test('core events drive the status line, the views and the bubbles', async () => {
    const { page, context } = await ready();
    const steps = [
      [['status', 'waiting'], ['lobby'], WAITING, ''],
      [['status', 'paired', 'server'], ['lobby'], 'Peer joined — securing the channel (you are the server)…', ''],
      [['status', 'bogus', 'x'], ['lobby'], 'Peer joined — securing the channel (you are the server)…', ''],
      [['error', 'please enter a room name'], ['lobby'], 'please enter a room name', 'err'],
      [['status', 'error', 'relay: room is full'], ['lobby'], 'relay: room is full', 'err'],
      [['status', 'error', ''], ['lobby'], 'error', 'err'],
    ];
    for (const [args, views, text, kind] of steps) {
      await page.evaluate((a) => window.__fake.emit(...a), args);
      assert.deepEqual(await visibleViews(page), views, args.join(' '));
      assert.deepEqual(await status(page, 'lobby-status'), { text, kind }, args.join(' '));
    }

    await page.evaluate(() => window.__fake.secure('0123-4567-89ab-cdef', 'tofu', 'client'));
    assert.deepEqual(await visibleViews(page), ['chat']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
    assert.deepEqual(await bubbles(page), [['sys', SECURED]]);

    await page.evaluate(() => window.__fake.emit('message', 'hi', 'in'));
    await page.evaluate(() => window.__fake.emit('status', 'closed', ''));
    assert.deepEqual(await visibleViews(page), ['lobby']);
    assert.deepEqual(await status(page, 'lobby-status'), { text: PEER_LEFT, kind: '' });
    await page.evaluate(() => window.__fake.emit('status', 'closed', 'ws: connection reset'));
    assert.deepEqual((await bubbles(page)).slice(1), [
      ['in', 'hi'],
      ['sys', 'Disconnected.'],
      ['sys', 'Disconnected: ws: connection reset.'],
    ]);
    await context.close();
  });

  test('the peer banner shows the fingerprint and how it is trusted', async () => {
    const { page, context } = await ready();
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'verified'));
    assert.equal(await page.textContent('#peer-fp'), 'aaaa-bbbb-cccc-dddd');
    assert.deepEqual(await page.$eval('#verify-note', (e) => [e.dataset.kind, e.textContent]), [
      'verified',
      "✓ Verified — this is the peer whose fingerprint you entered. You're end-to-end encrypted.",
    ]);
    await page.evaluate(() => window.__fake.secure('eeee-ffff-0000-1111', 'tofu'));
    const note = await page.$eval('#verify-note', (e) => ({
      kind: e.dataset.kind,
      text: e.textContent,
      em: [...e.querySelectorAll('em')].map((x) => x.textContent),
    }));
    assert.equal(note.kind, 'tofu');
    assert.deepEqual(note.em, ['own']);
    assert.equal(
      note.text,
      '🔒 Connected and end-to-end encrypted. Optional but recommended — make sure no one ' +
        'is secretly in the middle: the code above should match your peer’s own fingerprint (the “Your fingerprint” ' +
        'code at the top of their screen), and yours (top right) should match what they see. Read the codes to each ' +
        'other on a call or in person. You’re encrypted either way — this just proves who is on the other end.'
    );
    await context.close();
  });

  test('the composer sends exactly what was typed and messages stay plain text', async () => {
    const { page, context } = await ready();
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
    const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b> & <script>window.__pwned=2</script>';
    await page.evaluate((m) => window.__fake.emit('message', m, 'in'), markup);
    await page.fill('#msg', '  spaced out  ');
    await page.press('#msg', 'Enter');
    assert.equal(await page.inputValue('#msg'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
    await page.click('#composer button[type=submit]');
    const sends = (await calls(page)).filter((c) => c[0] === 'korvexSend');
    assert.deepEqual(sends, [['korvexSend', '  spaced out  ']], 'an empty composer sends nothing');
    assert.deepEqual((await bubbles(page)).slice(1), [
      ['in', markup],
      ['out', '  spaced out  '],
    ]);
    assert.equal(await page.$$eval('#messages img, #messages b, #messages script', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshots(page, 'chat');
    await context.close();
  });

  test("a message over the channel limit is refused at the composer and kept; the core's notices become notes", async () => {
    const { page, context } = await ready();
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
    // The limit counts UTF-8 bytes, not characters: 1,048,576 bytes pass, one more does not.
    const cases = [
      { text: 'a'.repeat(1048576), sent: true },
      { text: 'a'.repeat(1048577), sent: false, bytes: '1,048,577' },
      { text: 'é'.repeat(524289), sent: false, bytes: '1,048,578' },
    ];
    for (const c of cases) {
      await page.evaluate(() => {
        window.__fake.calls.length = 0;
      });
      await page.$eval(
        '#msg',
        (e, t) => {
          e.value = t;
        },
        c.text
      );
      await page.press('#msg', 'Enter');
      const sent = (await calls(page)).filter((x) => x[0] === 'korvexSend').length;
      assert.equal(sent, c.sent ? 1 : 0, c.bytes);
      if (c.sent) {
        assert.equal(await page.inputValue('#msg'), '');
        assert.deepEqual(await status(page, 'composer-status'), { text: '', kind: '' });
      } else {
        assert.equal((await page.inputValue('#msg')).length, c.text.length, 'the text is kept');
        assert.deepEqual(await status(page, 'composer-status'), {
          text: `Not sent: this message is ${c.bytes} bytes, over the 1,048,576-byte limit. Shorten it or split it.`,
          kind: 'err',
        });
      }
    }
    await page.fill('#msg', 'short');
    await page.press('#msg', 'Enter');
    assert.deepEqual(await status(page, 'composer-status'), { text: '', kind: '' });

    await page.evaluate(() => {
      window.__fake.emit('notice', 'message-too-large', '2000000');
      window.__fake.emit('notice', 'pin-not-saved', '1523');
      window.__fake.emit('notice', 'something-new', 'x');
    });
    assert.deepEqual((await bubbles(page)).slice(-3), [
      ['out', 'short'],
      ['sys', 'A message was not sent: it was 2,000,000 bytes, over the 1,048,576-byte limit. Shorten it or split it.'],
      [
        'sys',
        'This browser’s storage is full, so your peer’s identity was not saved for this room. The conversation ' +
          'is encrypted as usual, but next time this peer will be trusted afresh instead of checked. The storage holds ' +
          'the identities of 1,523 rooms now (about 3.2 kB each, so roughly 300 rooms per megabyte); free some space ' +
          'to keep the check.',
      ],
    ]);
    assert.deepEqual(await visibleViews(page), ['chat'], 'the session goes on');
    await context.close();
  });

  test('Leave keeps the "You left" status even though the core reports the close first', async () => {
    const { page, context } = await ready();
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
    await page.click('#disconnect');
    assert.deepEqual(await visibleViews(page), ['lobby']);
    assert.deepEqual(await status(page, 'lobby-status'), { text: YOU_LEFT, kind: '' });
    // The scripted core reports the close as the real one does (lib/core-contract.mjs holds it to that).
    assert.deepEqual((await bubbles(page)).at(-1), ['sys', `Disconnected: ${CLOSED_BY_DISCONNECT}.`]);
    await context.close();
  });

  test('new conversation, reconnect and fragment changes each start one connect', async () => {
    const { page, context } = await ready();
    await settle(page);
    const first = (await connects(page))[0][2];

    await page.click('summary');
    await page.fill('#expected', '  ABCD-1234 EF56-7890 ');
    await page.click('#reconnect');
    let conn = await connects(page);
    assert.deepEqual(conn.at(-1).slice(2), [first, 'ABCD-1234 EF56-7890']);

    await page.click('#new-convo');
    await settle(page);
    conn = await connects(page);
    assert.equal(conn.length, 3);
    const fresh = conn[2][2];
    assert.match(fresh, ROOM_CODE);
    assert.notEqual(fresh, first);
    assert.equal(conn[2][3], '', 'a new conversation forgets the expected fingerprint');
    assert.equal(await page.inputValue('#expected'), '');
    assert.equal(await page.inputValue('#share-url'), `${server.url}/app#${fresh}`);

    // Someone edits the address bar: the page leaves and joins the new room.
    await page.evaluate(() => {
      location.hash = 'other-room';
    });
    await settle(page);
    conn = await connects(page);
    assert.equal(conn.length, 4);
    assert.equal(conn[3][2], 'other-room');
    assert.equal(await page.inputValue('#share-url'), `${server.url}/app#other-room`);

    // Emptying the fragment mints a code instead of joining an empty room.
    await page.evaluate(() => {
      location.hash = '';
    });
    await settle(page);
    conn = await connects(page);
    assert.equal(conn.length, 5);
    assert.match(conn[4][2], ROOM_CODE);
    await screenshots(page, 'lobby');
    await context.close();
  });

  test('fragment changes before unlocking are ignored', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await page.waitForFunction(() => window.__fake);
    await page.evaluate(() => {
      location.hash = 'early';
    });
    await settle(page);
    assert.deepEqual(await connects(page), []);
    await screenshots(page, 'unlock');
    await context.close();
  });

  test('Copy writes the link, shows "Copied!" for 1.5 s, and falls back to the copy command', async () => {
    for (const clipboardWorks of [true, false]) {
      const { page, context } = await ready();
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
      if (!clipboardWorks) {
        await page.evaluate(() => {
          navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
          window.__copyCommands = 0;
          const exec = document.execCommand.bind(document);
          document.execCommand = (cmd, ...rest) => {
            if (cmd === 'copy') window.__copyCommands++;
            return exec(cmd, ...rest);
          };
        });
      }
      const link = await page.inputValue('#share-url');
      // Time the label changes inside the page, where test polling cannot delay them.
      await page.evaluate(() => {
        window.__labels = [];
        const button = document.getElementById('copy');
        new MutationObserver(() => window.__labels.push([button.textContent, performance.now()])).observe(button, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await page.click('#copy');
      await page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied!');
      if (clipboardWorks) {
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
      } else {
        assert.equal(await page.evaluate(() => window.__copyCommands), 1);
        assert.equal(
          await page.evaluate(
            () =>
              window.getSelection().toString() ||
              document
                .getElementById('share-url')
                .value.slice(
                  document.getElementById('share-url').selectionStart,
                  document.getElementById('share-url').selectionEnd
                )
          ),
          link
        );
      }
      await page.waitForFunction(() => document.getElementById('copy').textContent === 'Copy', null, {
        timeout: 30000,
      });
      const labels = await page.evaluate(() => window.__labels);
      assert.deepEqual(
        labels.map((l) => l[0]),
        ['Copied!', 'Copy']
      );
      // A timer never fires early, so this bound holds on any machine; how much later a loaded one
      // ends it is not asserted.
      const shown = labels[1][1] - labels[0][1];
      assert.ok(shown >= 1490, `"Copied!" shown for ${shown} ms`);
      await context.close();
    }
  });
});

describe('boot', () => {
  test('a core module that fails its integrity check is reported and nothing unlocks', async () => {
    const bad = await startAppServer({ wasmIntegrity: sri(Buffer.concat([emptyWasm, Buffer.from([0])])) });
    try {
      const { page, context } = await openPage(browser, `${bad.url}/app`);
      await page.waitForFunction(() => document.getElementById('unlock-status').dataset.kind === 'err');
      const st = await status(page, 'unlock-status');
      assert.ok(st.text.startsWith('Failed to load secure core (integrity check or network): '), st.text);
      assert.equal(await page.textContent('#unlock-title'), 'Unlock your identity');
      assert.equal(await page.evaluate(() => typeof window.korvexConnect), 'undefined');
      await context.close();
    } finally {
      await bad.close();
    }
  });

  test('the unlock and setup forms stay inert until the core is ready', async () => {
    for (const vault of [false, true]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      if (vault) await page.addInitScript(() => localStorage.setItem('korvex.identity.v2', '{"v":2}'));
      const release = await holdCore(page);
      await page.goto(`${server.url}/app`);
      // Before "ready" the page cannot know the vault's mode: only the passphrase field shows.
      await page.fill('#pass', 'correct horse battery');
      await page.press('#pass', 'Enter');
      await page.dispatchEvent('#unlock-form', 'submit');
      await settle(page);
      assert.equal(await page.isDisabled('#unlock-btn'), true);
      assert.deepEqual(await status(page, 'unlock-status'), { text: LOADING_CORE, kind: '' });
      assert.equal(await page.evaluate(() => localStorage.getItem('korvex.identity.v2')), vault ? '{"v":2}' : null);

      release();
      await waitForUnlockScreen(page);
      assert.equal(await page.isDisabled('#unlock-btn'), false);
      assert.deepEqual(await status(page, 'unlock-status'), { text: '', kind: '' });
      assert.deepEqual(await calls(page), [], 'nothing reached the core before "ready"');
      await context.close();
    }
  });

  test('the core module is fetched with the integrity value of the page', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await waitForUnlockScreen(page);
    const meta = await page.getAttribute('meta[name="wasm-integrity"]', 'content');
    assert.equal(meta, sri(emptyWasm));
    assert.equal(await status(page, 'unlock-status').then((s) => s.text), '');
    await context.close();
  });
});

describe('accessibility', () => {
  test('every field and button has a name, focus is visible, and setup works by keyboard alone', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await page.waitForFunction(() => document.getElementById('unlock-title').textContent === 'Set up this device');
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('input, button, [role=log]')]
        .filter(
          (e) =>
            !e.labels?.length &&
            !e.getAttribute('aria-label') &&
            !e.getAttribute('aria-labelledby') &&
            !e.textContent.trim()
        )
        .map((e) => e.id || e.outerHTML)
    );
    assert.deepEqual(unnamed, []);
    assert.equal(await page.getAttribute('#messages', 'aria-live'), 'polite');

    // The passphrase field has focus; type, Tab, type, Tab to the button and press Enter.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pass');
    await page.keyboard.type('correct horse battery');
    await page.keyboard.press('Tab');
    await page.keyboard.type('correct horse battery');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-btn');
    const outline = await page.$eval('#unlock-btn', (e) => getComputedStyle(e).outlineStyle);
    assert.notEqual(outline, 'none');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#lobby:not([hidden])');
    await context.close();
  });
});

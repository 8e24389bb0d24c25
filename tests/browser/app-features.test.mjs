// The messenger page's additions in Chromium with the scripted core: rejoining after a drop, the unread count and
// notifications, bubble times and the "new messages" pill, the share link's QR code, both colour schemes.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { startAppServer, connects, screenshots } from './app-support.mjs';
import { artifactDir, launch } from './lib/harness.mjs';
import { openPage, setUp, status, bubbles, SELF, YOU_LEFT } from './lib/page.mjs';

const TITLE = 'Quillmar — post-quantum messenger';
/** Longer than the largest first delay (1 s plus a quarter of jitter). */
const PAST_FIRST_DELAY_MS = 1600;
/** How long a wait on the page may take on a loaded machine before the test gives up. */
const DEADLINE_MS = 30000;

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

/** Opens the hosted page, sets up an identity and leaves it secured with a scripted peer. */
async function chatting(fragment = '', contextOptions = {}) {
  const opened = await openPage(browser, `${server.url}/app${fragment}`, { context: contextOptions });
  await setUp(opened.page, 'correct horse battery');
  await opened.page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
  return opened;
}

/** Presses "Reconnect with verification" (inside the closed Advanced section). */
function reconnect(page) {
  return page.evaluate(() => document.getElementById('reconnect').click());
}

/**
 * Lets the page's own clock run past the first rejoin delay. A timer the page starts now fires
 * after every timer it started before with a shorter delay, so an attempt that was due has run
 * by then, however slow the machine; a fixed sleep in the test could end before a delayed one.
 */
function pastFirstDelay(page) {
  return page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), PAST_FIRST_DELAY_MS);
}

/** Waits until the page has made more than n joins, with a generous deadline. */
function waitConnects(page, n) {
  return page.waitForFunction((k) => window.__fake.calls.filter((c) => c[0] === 'korvexConnect').length > k, n, {
    timeout: DEADLINE_MS,
  });
}

/** Makes the page believe it is hidden or shown again, as a tab switch does. */
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

describe('rejoining after a drop', () => {
  test('drops rejoin the same room with the bubbles kept; final failures do not', async () => {
    const { page, context, problems } = await chatting();
    const cases = [
      { end: ['closed', 'securechannel: reading frame: EOF', 'transport'], rejoins: true },
      { end: ['error', 'relay: websocket error', 'relay-gone'], rejoins: true },
      { end: ['error', 'timed out connecting to relay', 'timeout'], rejoins: true },
      { end: ['error', 'securechannel: reading server hello: i/o timeout', 'timeout'], rejoins: true },
      { end: ['error', 'relay: room is full', 'room-full'], rejoins: false },
      { end: ['error', 'securechannel: server signature verification failed', 'handshake-refused'], rejoins: false },
      { end: ['error', SELF, 'self-connection'], rejoins: false },
    ];
    for (const { end, rejoins } of cases) {
      const label = end.join(' ');
      await reconnect(page);
      await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
      await page.evaluate(() => window.__fake.emit('message', 'kept', 'in'));
      const before = await connects(page);
      await page.evaluate((e) => window.__fake.emit('status', ...e), end);
      if (rejoins) {
        assert.match(await page.textContent('#rejoin-text'), /^Reconnecting in 1 s… \(attempt 1\)$/, label);
        await waitConnects(page, before.length);
        const after = await connects(page);
        assert.equal(after.length, before.length + 1, label);
        assert.deepEqual(after.at(-1), before.at(-1), `${label}: the same relay, room and expected fingerprint`);
        assert.equal(await page.textContent('#rejoin-text'), 'Reconnecting… (attempt 1)', label);
        assert.equal(await page.getAttribute('#lobby-status', 'aria-live'), 'off', `${label}: attempts stay quiet`);
        assert.deepEqual(
          (await bubbles(page)).filter((b) => b[1] === 'kept'),
          [['in', 'kept']],
          label
        );
        // A second failure doubles the wait; a secured session ends the rejoin.
        await page.evaluate(() => window.__fake.emit('status', 'error', 'relay: EOF', 'relay-gone'));
        assert.match(await page.textContent('#rejoin-text'), /^Reconnecting in [23] s… \(attempt 2\)$/, label);
        await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
        assert.equal(await page.isHidden('#rejoin-status'), true, label);
        assert.equal(await page.getAttribute('#lobby-status', 'aria-live'), 'polite', label);
      } else {
        await pastFirstDelay(page);
        assert.equal((await connects(page)).length, before.length, label);
        assert.equal(await page.isHidden('#rejoin-status'), true, label);
        assert.deepEqual(await status(page, 'lobby-status'), { text: end[1], kind: 'err' }, label);
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('Leave, and Stop in the lobby, end the conversation for good', async () => {
    const { page, context } = await chatting();
    let count = (await connects(page)).length;
    await page.click('#disconnect');
    await pastFirstDelay(page);
    assert.equal((await connects(page)).length, count, 'no rejoin after Leave');
    assert.equal(await page.isHidden('#rejoin-status'), true);

    await reconnect(page);
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
    count = (await connects(page)).length;
    await page.evaluate(() => window.__fake.emit('status', 'closed', 'EOF'));
    await page.click('#rejoin-stop');
    await pastFirstDelay(page);
    assert.equal((await connects(page)).length, count, 'no rejoin after Stop');
    assert.deepEqual(await status(page, 'lobby-status'), { text: YOU_LEFT, kind: '' });
    await context.close();
  });

  test('a hidden tab or an offline browser waits, and rejoins when it is back', async () => {
    const { page, context } = await chatting();
    const pauses = [
      {
        away: () => setHidden(page, true),
        back: () => setHidden(page, false),
        text: 'Reconnecting when you return to this tab… (attempt 1)',
      },
      {
        away: () => context.setOffline(true),
        back: () => context.setOffline(false),
        text: 'Reconnecting when the network is back… (attempt 1)',
      },
    ];
    for (const { away, back, text } of pauses) {
      // From the person's own connect: a rejoined session that ended at once would count on.
      await reconnect(page);
      await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
      const count = (await connects(page)).length;
      await away();
      await page.evaluate(() => window.__fake.emit('status', 'closed', 'EOF'));
      // The attempt falls due, finds the tab or the network away, and says so instead of joining.
      await page.waitForFunction((t) => document.getElementById('rejoin-text').textContent === t, text, {
        timeout: DEADLINE_MS,
      });
      assert.equal((await connects(page)).length, count, text);
      await back();
      await waitConnects(page, count);
    }
    await context.close();
  });

  test('sessions that end soon after they were secured back off as failures do; one that lasted starts over', async () => {
    const { page, context, problems } = await chatting();
    // Time moves only when the test moves it; the middle of the jitter makes each delay its base.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    await page.evaluate(() => {
      Math.random = () => 0.5;
    });
    await page.evaluate(() => window.__fake.emit('message', 'kept', 'in'));
    /** Ends the session (secured afresh first when `secure`) and returns the rejoin line it leaves. */
    const end = (secure) =>
      page.evaluate((again) => {
        if (again) window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu');
        window.__fake.session = false;
        window.__fake.emit('status', 'closed', 'securechannel: reading frame header: EOF');
        return document.getElementById('rejoin-text').textContent;
      }, secure);
    // A relay that cuts every pair right after its handshake: each round waits longer, up to 30 s.
    const rounds = [1, 2, 4, 8, 16, 30, 30];
    for (const [i, seconds] of rounds.entries()) {
      assert.equal(await end(true), `Reconnecting in ${seconds} s… (attempt ${i + 1})`, `round ${i + 1}`);
    }
    // The rounds left one note of each kind after the last message, not two a round.
    const DROPPED = 'Disconnected: securechannel: reading frame header: EOF.';
    assert.deepEqual(await bubbles(page), [
      ['sys', 'Secure channel established.'],
      ['in', 'kept'],
      ['sys', 'Secure channel established.'],
      ['sys', DROPPED],
    ]);
    // Secured again, the chat is up and its own note is the newest.
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
    assert.equal(await page.isHidden('#rejoin-status'), true);
    assert.deepEqual((await bubbles(page)).slice(-2), [
      ['sys', DROPPED],
      ['sys', 'Secure channel established.'],
    ]);

    // Just short of the threshold still counts; a session that lasted it rejoins after the first delay.
    const lengths = [
      { lasted: 9000, line: 'Reconnecting in 30 s… (attempt 8)' },
      { lasted: 10000, line: 'Reconnecting in 1 s… (attempt 1)' },
    ];
    for (const [i, { lasted, line }] of lengths.entries()) {
      if (i > 0) await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
      await page.clock.fastForward(lasted);
      assert.equal(await end(false), line, `a session of ${lasted} ms`);
    }
    const before = (await connects(page)).length;
    await page.clock.fastForward(1000);
    assert.equal((await connects(page)).length, before + 1, 'the rejoin ran when its delay was up');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("failed joins and short sessions count on one counter, from the person's own connect", async () => {
    const { page, context } = await chatting();
    await page.evaluate(() => {
      Math.random = () => 0.5;
    });
    await reconnect(page);
    const steps = [
      { end: 'failure', line: 'Reconnecting in 1 s… (attempt 1)' },
      { end: 'short session', line: 'Reconnecting in 2 s… (attempt 2)' },
      { end: 'failure', line: 'Reconnecting in 4 s… (attempt 3)' },
      { end: 'failure', line: 'Reconnecting in 8 s… (attempt 4)' },
      { end: 'short session', line: 'Reconnecting in 16 s… (attempt 5)' },
    ];
    for (const { end, line } of steps) {
      const text = await page.evaluate((session) => {
        if (session) {
          window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu');
          window.__fake.session = false;
          window.__fake.emit('status', 'closed', 'securechannel: reading frame header: EOF');
        } else {
          window.__fake.emit('status', 'error', 'relay: EOF', 'relay-gone');
        }
        return document.getElementById('rejoin-text').textContent;
      }, end === 'short session');
      assert.equal(text, line, end);
    }
    // The person's own connect starts the count again.
    await reconnect(page);
    await page.evaluate(() => window.__fake.emit('status', 'error', 'relay: EOF', 'relay-gone'));
    assert.equal(await page.textContent('#rejoin-text'), 'Reconnecting in 1 s… (attempt 1)');
    await context.close();
  });

  test('a text the core could not send stays in the composer', async () => {
    const { page, context } = await chatting();
    // The session ended a moment ago: the core drops the text and reports nothing.
    await page.evaluate(() => {
      window.__fake.session = false;
    });
    await page.fill('#msg', 'not lost');
    await page.press('#msg', 'Enter');
    assert.equal(await page.inputValue('#msg'), 'not lost');
    assert.deepEqual(
      (await bubbles(page)).filter((b) => b[0] === 'out'),
      []
    );
    await page.evaluate(() => {
      window.__fake.session = true;
    });
    await page.press('#msg', 'Enter');
    assert.equal(await page.inputValue('#msg'), '');
    assert.deepEqual(
      (await bubbles(page)).filter((b) => b[0] === 'out'),
      [['out', 'not lost']]
    );
    await context.close();
  });
});

describe('background notice', () => {
  test('hidden, incoming messages count in the title and notify once allowed', async () => {
    const { page, context } = await chatting('', { permissions: ['notifications'] });
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 10000 });
    assert.equal(await page.textContent('#notify'), 'Notify me');
    assert.equal(await page.isHidden('#notify-text-row'), true);
    await page.click('#notify');
    await page.waitForFunction(() => document.getElementById('notify').textContent === 'Notifications on');
    assert.equal(await page.getAttribute('#notify', 'aria-pressed'), 'true');

    const shown = () =>
      page.evaluate(async () =>
        (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => [n.title, n.body])
      );
    await page.evaluate(() => window.__fake.emit('message', 'seen while visible', 'in'));
    assert.equal(await page.title(), TITLE);
    await setHidden(page, true);
    await page.evaluate(() => {
      window.__fake.emit('message', 'first secret', 'in');
      window.__fake.emit('message', 'mine', 'out');
    });
    await page.evaluate(() => window.__fake.emit('message', 'second secret', 'in'));
    assert.equal(await page.title(), `(2) ${TITLE}`);
    await page.waitForFunction(async () => (await (await navigator.serviceWorker.ready).getNotifications()).length > 0);
    assert.deepEqual(await shown(), [['New message', '']], 'one notification, without the text');

    await setHidden(page, false);
    assert.equal(await page.title(), TITLE);
    await page.check('#notify-text');
    await setHidden(page, true);
    await page.evaluate(() => window.__fake.emit('message', 'now with text', 'in'));
    await page.waitForFunction(async () =>
      (await (await navigator.serviceWorker.ready).getNotifications()).some((n) => n.body === 'now with text')
    );
    assert.equal(await page.title(), `(1) ${TITLE}`);

    // Off again: nothing more is shown, the count goes on.
    await setHidden(page, false);
    await page.click('#notify');
    assert.equal(await page.textContent('#notify'), 'Notify me');
    await page.evaluate(async () => {
      for (const n of await (await navigator.serviceWorker.ready).getNotifications()) n.close();
    });
    await setHidden(page, true);
    await page.evaluate(() => window.__fake.emit('message', 'quiet', 'in'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.deepEqual(await shown(), []);
    assert.equal(await page.title(), `(1) ${TITLE}`);
    await context.close();
  });
});

describe('message list', () => {
  test('bubbles show their time outside the text, and reading further up is not interrupted', async () => {
    const { page, context } = await chatting();
    await page.evaluate(() => {
      for (let i = 0; i < 40; i++) window.__fake.emit('message', `line ${i}`, i % 2 ? 'in' : 'out');
    });
    const b = await page.$eval('#messages .bubble:last-child', (e) => ({
      text: e.textContent,
      time: e.dataset.time,
      title: e.title,
      after: getComputedStyle(e, '::after').content,
    }));
    assert.equal(b.text, 'line 39');
    assert.match(b.time, /^\d{1,2}:\d{2}/);
    // The bubble's hour may carry a leading zero ("01:35 PM") where the full date does not ("1:35:46 PM").
    const [, hour, minute] = b.time.match(/^(\d{1,2}):(\d{2})/);
    const full = b.title.match(/(\d{1,2}):(\d{2}):\d{2}/);
    assert.ok(b.title.includes(String(new Date().getFullYear())) && full, b.title);
    assert.deepEqual([Number(full[1]), full[2]], [Number(hour), minute], `${b.time} / ${b.title}`);
    assert.match(b.after, /attr\(data-time\)|\d:\d\d/);
    // A screen reader hears the messages alone, once each.
    const spoken = await page.locator('#messages').ariaSnapshot();
    assert.ok(spoken.includes('line 39') && !spoken.includes(b.time), spoken);

    const atEnd = () => page.$eval('#messages', (m) => m.scrollHeight - m.scrollTop - m.clientHeight < 2);
    assert.equal(await atEnd(), true);
    // Scrolled up, and the page's own scroll handler has run (it was added first, so it runs
    // before this one): a fixed pause could end before a busy machine delivered the event.
    await page.$eval(
      '#messages',
      (m) =>
        new Promise((resolve) => {
          m.addEventListener('scroll', () => resolve(), { once: true });
          m.scrollTop = 0;
        })
    );
    await page.evaluate(() => window.__fake.emit('message', 'while reading', 'in'));
    assert.equal(await page.$eval('#messages', (m) => m.scrollTop), 0, 'the reader keeps their place');
    assert.equal(await page.isVisible('#new-messages'), true);
    await screenshots(page, 'features-pill');
    await page.click('#new-messages');
    assert.equal(await atEnd(), true);
    assert.equal(await page.isHidden('#new-messages'), true);
    // Following the end again, new messages scroll into view.
    await page.evaluate(() => window.__fake.emit('message', 'follows', 'in'));
    assert.equal(await atEnd(), true);
    await context.close();
  });
});

describe('phones', () => {
  test('the composer stays above an on-screen keyboard that covers the page', async () => {
    const opened = await openPage(browser, 'about:blank', {
      context: { viewport: { width: 390, height: 844 }, hasTouch: true },
    });
    const { page, context } = opened;
    // Chromium without a keyboard: a visual viewport that the test shrinks as a keyboard would.
    await page.addInitScript(() => {
      const vv = new EventTarget();
      Object.assign(vv, {
        height: window.innerHeight,
        width: window.innerWidth,
        offsetTop: 0,
        offsetLeft: 0,
        scale: 1,
      });
      Object.defineProperty(window, 'visualViewport', { configurable: true, get: () => vv });
    });
    await page.goto(`${server.url}/app`);
    await setUp(page, 'correct horse battery');
    await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
    await page.evaluate(() => {
      for (let i = 0; i < 30; i++) window.__fake.emit('message', `line ${i}`, 'in');
    });
    await page.focus('#msg');
    await page.evaluate(() => {
      window.visualViewport.height = 470;
      window.visualViewport.dispatchEvent(new Event('resize'));
    });
    await page.screenshot({ path: `${artifactDir('app')}/features-keyboard-phone.png` });
    const box = await page.$eval('#composer', (e) => e.getBoundingClientRect().toJSON());
    assert.ok(box.top >= 0 && box.bottom <= 471, JSON.stringify(box));
    // The newest message shows between the top of the screen and the composer.
    const last = await page.$eval('#messages .bubble:last-child', (e) => e.getBoundingClientRect().toJSON());
    assert.ok(last.top >= 0 && last.bottom <= box.top, `${JSON.stringify(last)} above ${box.top}`);
    // The keyboard closes: the chat is back in the page.
    await page.evaluate(() => {
      window.visualViewport.height = window.innerHeight;
      window.visualViewport.dispatchEvent(new Event('resize'));
    });
    assert.equal(await page.$eval('#chat', (c) => getComputedStyle(c).position), 'static');
    await context.close();
  });
});

/**
 * Decodes the QR code that the page draws in #share-qr, from a screenshot as a camera would see it.
 * @returns {Promise<string|null>}
 */
async function scanShareQr(page) {
  const png = PNG.sync.read(await page.locator('#share-qr').screenshot());
  const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return found ? found.data : null;
}

describe('share link QR code', () => {
  test('scans to exactly the share link, and follows it when it changes', async () => {
    for (const fragment of ['#k3m9pq2r7stvwxy', '#caf%C3%A9%20room']) {
      const opened = await openPage(browser, `${server.url}/app${fragment}`);
      await setUp(opened.page, 'correct horse battery');
      const link = await opened.page.inputValue('#share-url');
      assert.equal(await scanShareQr(opened.page), link, fragment);
      assert.match(await opened.page.getAttribute('#share-qr', 'aria-label'), /^QR code of your conversation link/);
      if (fragment === '#k3m9pq2r7stvwxy') {
        await opened.page.click('#new-convo');
        const next = await opened.page.inputValue('#share-url');
        assert.notEqual(next, link);
        assert.equal(await scanShareQr(opened.page), next);
      }
      await opened.context.close();
    }
  });
});

/**
 * Every visible element with its own text, whose contrast with the colour behind it is below 4.5:1.
 * @returns {Promise<string[]>}
 */
function lowContrast(page) {
  return page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (e) => {
      for (let n = e; n; n = n.parentElement) {
        const c = rgb(getComputedStyle(n).backgroundColor);
        if (c.length === 3 || c[3] > 0) return c.slice(0, 3);
      }
      return rgb(getComputedStyle(document.documentElement).backgroundColor).slice(0, 3);
    };
    const bad = [];
    for (const e of document.querySelectorAll('body *')) {
      const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || !e.checkVisibility() || e.closest('svg')) continue;
      const a = lum(rgb(getComputedStyle(e).color));
      const b = lum(behind(e));
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5)
        bad.push(`${e.id || e.className || e.tagName}: ${ratio.toFixed(2)} "${e.textContent.trim().slice(0, 30)}"`);
    }
    return bad;
  });
}

describe('colour schemes', () => {
  test('unlock, lobby, reconnecting and chat keep 4.5:1 contrast and visible focus, light and dark', async () => {
    for (const scheme of ['light', 'dark']) {
      const { page, context } = await openPage(browser, `${server.url}/app`, { context: { colorScheme: scheme } });
      assert.equal(await page.evaluate((s) => matchMedia(`(prefers-color-scheme: ${s})`).matches, scheme), true);
      // Unlock, with a refusal in its status line.
      await page.waitForFunction(() => document.getElementById('unlock-title').textContent === 'Set up this device');
      await page.click('#unlock-btn');
      assert.deepEqual(await status(page, 'unlock-status'), { text: 'Enter a passphrase.', kind: 'err' });
      assert.deepEqual(await lowContrast(page), [], `${scheme} unlock`);
      await setUp(page, 'correct horse battery');
      await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'tofu'));
      // Chat: every bubble kind, a time on each, the trust note, the notification controls.
      await page.evaluate(() => {
        window.__fake.emit('message', 'an incoming message', 'in');
        window.__fake.emit('message', 'an outgoing one', 'out');
      });
      await page.focus('#msg');
      assert.deepEqual(await lowContrast(page), [], `${scheme} chat`);
      assert.notEqual(await page.$eval('#msg', (e) => getComputedStyle(e).outlineStyle), 'none');
      await screenshots(page, `features-chat-${scheme}`);
      await page.evaluate(() => window.__fake.secure('aaaa-bbbb-cccc-dddd', 'verified'));
      assert.deepEqual(await lowContrast(page), [], `${scheme} verified note`);

      // Reconnecting, after a relay failure (an error status), with the QR code above.
      await page.evaluate(() => window.__fake.emit('status', 'closed', 'EOF'));
      await page.evaluate(() => window.__fake.emit('status', 'error', 'relay: websocket error', 'relay-gone'));
      assert.equal(await page.isVisible('#rejoin-status'), true);
      assert.deepEqual(await lowContrast(page), [], `${scheme} reconnecting`);
      await screenshots(page, `features-reconnecting-${scheme}`);
      await page.click('#rejoin-stop');
      assert.deepEqual(await lowContrast(page), [], `${scheme} lobby`);
      await screenshots(page, `features-lobby-${scheme}`);
      await context.close();
    }
  });
});

// The messenger page as a person meets it, for every browser test: the texts it shows, opening
// it in a fresh Chromium context, setup and unlock, sending, and the waits for a bubble, the lobby
// and "secured". The page helpers take a Playwright page or a tab of lib/engines.mjs alike.

// --- texts a person reads -----------------------------------------------------------------------

export const SECURED = 'Secure channel established.';
export const WAITING = 'Waiting for your peer to open your link… keep this page open.';
export const PEER_LEFT = 'Your peer left. Share the link again to reconnect, or start a new conversation.';
export const YOU_LEFT = 'You left. Share the link to reconnect, or start a new conversation.';
export const CONNECTING_RELAY = 'Connecting to relay…';
export const LOADING_CORE = 'Loading secure core…';
export const SELF =
  'Connected to yourself — this conversation is already open in another tab or window of this browser. ' +
  'Send the link to the other person and have them open it on their device.';
export const PIN_NOT_SAVED = (rooms) =>
  'This browser’s storage is full, so your peer’s identity was not saved for this ' +
  'room. The conversation is encrypted as usual, but next time this peer will be trusted afresh instead of ' +
  `checked. The storage holds the identities of ${rooms} rooms now (about 3.2 kB each, so roughly 300 rooms per ` +
  'megabyte); free some space to keep the check.';
/** How the page and the core show an identity's fingerprint. */
export const FINGERPRINT = /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/;

// --- opening a page (Chromium) --------------------------------------------------------------------

/**
 * Collects a page's console errors and uncaught errors (a policy violation is a console error).
 * @param {import('playwright-core').Page} page
 * @returns {string[]}
 */
export function watchProblems(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  return problems;
}

/**
 * Runs in a page before its own scripts: keeps every korvexConnect call the page makes into the
 * core, as strings, in window.__connects (the core installs the function; this wraps whatever it
 * installs).
 */
export function recordConnects() {
  window.__connects = [];
  let real;
  Object.defineProperty(window, 'korvexConnect', {
    configurable: true,
    set(fn) {
      real = fn;
    },
    get() {
      return (
        real &&
        ((...args) => {
          window.__connects.push(args.map(String));
          return real(...args);
        })
      );
    },
  });
}

/**
 * Runs in a page before its own scripts: counts the page's calls to register a service worker in
 * window.__workerRegistrations, whether or not the engine then refuses them (the page ignores a
 * refused registration, so only the attempt shows that it tried). Self-contained, so that its
 * source can also be appended to a script where no init script can run.
 */
export function recordWorkerRegistrations() {
  window.__workerRegistrations = 0;
  const container = 'serviceWorker' in navigator ? navigator.serviceWorker : null;
  if (!container) return;
  const register = container.register.bind(container);
  container.register = (...args) => {
    window.__workerRegistrations += 1;
    return register(...args);
  };
}

/**
 * Opens a URL in a fresh Chromium context, which has storage of its own.
 * @param {import('playwright-core').Browser} browser
 * @param {string} url
 * @param {{context?: object, init?: [Function, unknown?]}} [opts] context options; a script (and its
 *   argument) to run in the page before the page's own
 * @returns {Promise<{context: import('playwright-core').BrowserContext, page: import('playwright-core').Page,
 *   problems: string[], warnings: string[]}>}
 */
export async function openPage(browser, url, opts = {}) {
  const context = await browser.newContext(opts.context || {});
  if (opts.init) await context.addInitScript(...opts.init);
  const page = await context.newPage();
  const problems = watchProblems(page);
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  await page.goto(url);
  return { context, page, problems, warnings };
}

/**
 * Holds back the page's core module (main.wasm) until the returned function is called, so that
 * the page can be seen before its core is ready. Call it before the page loads.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<() => void>} lets the module load
 */
export async function holdCore(page) {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route('**/main.wasm', async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

// --- the page's steps, on a Playwright page or an engines.mjs tab --------------------------------

/** The calls the helpers below make, from a Playwright page or a tab (which has them already). */
function drive(p) {
  if (typeof p.waitForFunction !== 'function') return p;
  return {
    eval: (fn, arg) => p.evaluate(fn, arg),
    waitFor: (fn, arg, timeoutMs = 30000) => p.waitForFunction(fn, arg, { timeout: timeoutMs }),
    fill: (sel, text) => p.fill(sel, text),
    click: (sel) => p.click(sel),
    pressEnter: (sel) => p.press(sel, 'Enter'),
  };
}

/** Text of an element by id. */
export function textOf(p, id) {
  return drive(p).eval((i) => document.getElementById(i).textContent, id);
}

/** Value of a field by id. */
export function fieldValue(p, id) {
  return drive(p).eval((i) => document.getElementById(i).value, id);
}

/** Text and kind of a status line. */
export function status(p, id) {
  return drive(p).eval((i) => {
    const e = document.getElementById(i);
    return { text: e.textContent, kind: e.dataset.kind || '' };
  }, id);
}

/** Every bubble as [kind, text]. */
export function bubbles(p) {
  return drive(p).eval(() =>
    [...document.querySelectorAll('#messages .bubble')].map((e) => [e.dataset.kind, e.textContent])
  );
}

/** Which of the three views are visible. */
export function visibleViews(p) {
  return drive(p).eval(() => ['unlock', 'lobby', 'chat'].filter((id) => !document.getElementById(id).hidden));
}

/** Waits for the unlock screen that follows the core's "ready", and returns its title. */
export async function waitForUnlockScreen(p) {
  await drive(p).waitFor(
    () => document.getElementById('unlock-title').textContent !== 'Unlock your identity',
    undefined,
    60000
  );
  return textOf(p, 'unlock-title');
}

/**
 * Waits until the page has left the unlock view for the lobby. A person who opens a link while
 * the peer waits may be secured within a frame or two, so the chat counts too: the lobby it
 * passed through can be gone before a poll sees it.
 */
async function waitEntered(p) {
  await drive(p).waitFor(
    () =>
      document.getElementById('unlock').hidden &&
      (!document.getElementById('lobby').hidden || !document.getElementById('chat').hidden),
    undefined,
    60000
  );
}

/** Sets up (or migrates) with a passphrase typed twice and waits for the lobby (or the chat that followed it). */
export async function setUp(p, pass) {
  const d = drive(p);
  await waitForUnlockScreen(p);
  await d.fill('#pass', pass);
  await d.fill('#pass2', pass);
  await d.click('#unlock-btn');
  await waitEntered(p);
}

/** Unlocks an existing vault and waits for the lobby (or the chat that followed it). */
export async function unlock(p, pass) {
  const d = drive(p);
  await waitForUnlockScreen(p);
  await d.fill('#pass', pass);
  await d.click('#unlock-btn');
  await waitEntered(p);
}

/** Waits for the chat with at least `count` "secured" notes (a rejoin keeps the conversation and adds one). */
export async function waitSecured(p, count = 1) {
  await drive(p).waitFor(
    ([want, n]) =>
      !document.getElementById('chat').hidden &&
      [...document.querySelectorAll('#messages .bubble')].filter(
        (b) => b.dataset.kind === 'sys' && b.textContent === want
      ).length >= n,
    [SECURED, count],
    60000
  );
}

/** Waits for a bubble with exactly this kind and text. */
export async function waitBubble(p, kind, text) {
  await drive(p).waitFor(
    ([k, t]) =>
      [...document.querySelectorAll('#messages .bubble')].some((b) => b.dataset.kind === k && b.textContent === t),
    [kind, text],
    30000
  );
}

/** Types a message and presses Enter. */
export async function send(p, text) {
  const d = drive(p);
  await d.fill('#msg', text);
  await d.pressEnter('#msg');
}

/** Sends from one page and waits until the other shows it as received and the sender as sent. */
export async function say(from, to, text) {
  await send(from, text);
  await waitBubble(to, 'in', text);
  await waitBubble(from, 'out', text);
}

/** Waits for a lobby status text. */
export async function waitLobby(p, text) {
  await drive(p).waitFor((t) => document.getElementById('lobby-status').textContent === t, text, 30000);
}

/** Waits for the lobby's status line to show an error, and returns its text. */
export async function waitLobbyError(p) {
  await drive(p).waitFor(() => document.getElementById('lobby-status').dataset.kind === 'err', undefined, 30000);
  return textOf(p, 'lobby-status');
}

/** Opens the "Advanced" section when closed (a person clicks its summary) and presses Reconnect. */
export async function reconnect(p) {
  const d = drive(p);
  if (!(await d.eval(() => document.querySelector('details.advanced').open))) await d.click('details.advanced summary');
  await d.click('#reconnect');
}

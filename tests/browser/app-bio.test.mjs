// Authenticator unlock (WebAuthn PRF) against Chromium's virtual authenticator, with the scripted core.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startAppServer, calls, emptyWasm, screenshots } from './app-support.mjs';
import { launch } from './lib/harness.mjs';
import { setUp, unlock, waitForUnlockScreen, status, visibleViews } from './lib/page.mjs';

const BIO = 'korvex.identity.bio.v1';

let browser;
let server;
let bundle;

before(async () => {
  browser = await launch();
  // WebAuthn needs a domain as relying party: serve on "localhost", which is also a secure context.
  server = await startAppServer({ host: 'localhost' });
  bundle = await startAppServer({ host: 'localhost', bundleB64: emptyWasm.toString('base64') });
});
after(async () => {
  await browser?.close();
  await server?.close();
  await bundle?.close();
});

/**
 * Opens a page with a virtual platform authenticator attached.
 * @param {{prf?: boolean, url?: string, contextOptions?: object}} [opts]
 */
async function openWithAuthenticator(opts = {}) {
  const context = await browser.newContext(opts.contextOptions || {});
  const page = await context.newPage();
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      ctap2Version: 'ctap2_1',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      hasPrf: opts.prf !== false,
      automaticPresenceSimulation: true,
    },
  });
  await page.goto(`${opts.url || server.url}/app`);
  return { context, page, cdp, authenticatorId, warnings };
}

/** The authenticator controls' visibility. */
function bioControls(page) {
  return page.evaluate(() =>
    Object.fromEntries(['bio-unlock', 'bio-or', 'bio-enrol-row'].map((id) => [id, !document.getElementById(id).hidden]))
  );
}

describe('authenticator unlock', () => {
  test('enrolment at setup wraps the same export; the next visit unlocks without the passphrase', async () => {
    const { context, page, cdp, authenticatorId } = await openWithAuthenticator();
    await waitForUnlockScreen(page);
    await page.waitForSelector('#bio-enrol-row:not([hidden])');
    assert.equal(await page.isChecked('#bio-enrol'), false);
    await page.check('#bio-enrol');
    await setUp(page, 'correct horse battery');
    const hex = await page.evaluate(() => window.__fake.current);
    const fp = await page.textContent('#local-fp');

    const record = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), BIO));
    assert.deepEqual(Object.keys(record), ['id', 'iv', 'ct']);
    assert.equal(Buffer.from(record.iv, 'base64').length, 12);
    assert.equal(Buffer.from(record.ct, 'base64').length, 112);
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    assert.equal(credentials.length, 1);
    assert.equal(credentials[0].isResidentCredential, true);
    assert.equal(credentials[0].rpId, 'localhost');
    assert.equal(Buffer.from(credentials[0].credentialId, 'base64').toString('base64'), record.id);

    await page.reload();
    await waitForUnlockScreen(page);
    await page.waitForSelector('#bio-unlock:not([hidden])');
    assert.deepEqual(await bioControls(page), { 'bio-unlock': true, 'bio-or': true, 'bio-enrol-row': false });
    // Headless Chromium on Linux names neither Apple devices nor Android.
    assert.equal(await page.textContent('#bio-unlock'), 'Unlock with biometrics');
    await screenshots(page, 'unlock-biometric');
    await page.click('#bio-unlock');
    await page.waitForSelector('#lobby:not([hidden])');
    assert.equal(await page.textContent('#local-fp'), fp);
    assert.deepEqual(
      (await calls(page)).filter((c) => c[0] === 'korvexLoadIdentity'),
      [['korvexLoadIdentity', hex]]
    );

    // A refused verification, then a credential that is gone: both fall back to the passphrase.
    for (const breakIt of [
      () => cdp.send('WebAuthn.setUserVerified', { authenticatorId, isUserVerified: false }),
      async () => {
        await cdp.send('WebAuthn.setUserVerified', { authenticatorId, isUserVerified: true });
        await cdp.send('WebAuthn.clearCredentials', { authenticatorId });
      },
    ]) {
      await breakIt();
      await page.reload();
      await waitForUnlockScreen(page);
      await page.waitForSelector('#bio-unlock:not([hidden])');
      await page.click('#bio-unlock');
      await page.waitForFunction(() => document.getElementById('unlock-status').textContent.startsWith('Biometric'));
      assert.deepEqual(await status(page, 'unlock-status'), {
        text: "Biometric unlock didn't work — enter your passphrase.",
        kind: '',
      });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'pass');
      assert.deepEqual(await visibleViews(page), ['unlock']);
    }
    await unlock(page, 'correct horse battery');
    assert.equal(await page.textContent('#local-fp'), fp);
    await context.close();
  });

  test('an authenticator without PRF leaves no record and the passphrase still works', async () => {
    const { context, page, warnings } = await openWithAuthenticator({ prf: false });
    await waitForUnlockScreen(page);
    await page.waitForSelector('#bio-enrol-row:not([hidden])');
    await page.check('#bio-enrol');
    await setUp(page, 'correct horse battery');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), BIO), null);
    assert.ok(
      warnings.some((w) => w.startsWith('biometric enrolment failed:')),
      JSON.stringify(warnings)
    );
    await context.close();
  });

  test('an unlock with the checkbox ticked enrols afterwards', async () => {
    const { context, page } = await openWithAuthenticator();
    await setUp(page, 'correct horse battery');
    await page.reload();
    await waitForUnlockScreen(page);
    await page.waitForSelector('#bio-enrol-row:not([hidden])');
    assert.deepEqual(await bioControls(page), { 'bio-unlock': false, 'bio-or': false, 'bio-enrol-row': true });
    await page.check('#bio-enrol');
    await unlock(page, 'correct horse battery');
    assert.notEqual(await page.evaluate((k) => localStorage.getItem(k), BIO), null);
    await context.close();
  });

  test("the button names the device's authenticator", async () => {
    const cases = [
      ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15', 'Face ID'],
      ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15', 'Face ID'],
      ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36', 'Touch ID'],
      ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', 'your fingerprint'],
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'biometrics'],
    ];
    for (const [userAgent, label] of cases) {
      const { context, page } = await openWithAuthenticator({ contextOptions: { userAgent } });
      await page.evaluate(() => {
        localStorage.setItem('korvex.identity.v2', '{}');
        localStorage.setItem('korvex.identity.bio.v1', '{"id":"AAAA","iv":"AAAA","ct":"AAAA"}');
      });
      await page.reload();
      await page.waitForSelector('#bio-unlock:not([hidden])');
      assert.equal(await page.textContent('#bio-unlock'), `Unlock with ${label}`, userAgent);
      // The stored credential is unknown to this authenticator: the wait names the label, then falls back.
      await page.evaluate(() => {
        window.__statuses = [];
        const line = document.getElementById('unlock-status');
        new MutationObserver(() => window.__statuses.push(line.textContent)).observe(line, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await page.click('#bio-unlock');
      await page.waitForFunction(() => document.getElementById('unlock-status').textContent.startsWith('Biometric'));
      assert.deepEqual(
        await page.evaluate(() => window.__statuses),
        [`Waiting for ${label}…`, "Biometric unlock didn't work — enter your passphrase."],
        userAgent
      );
      await context.close();
    }
  });

  test('the offline bundle never offers the authenticator', async () => {
    const { context, page } = await openWithAuthenticator({ url: bundle.url });
    await waitForUnlockScreen(page);
    assert.equal(await page.evaluate(() => PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable()), true);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.deepEqual(await bioControls(page), { 'bio-unlock': false, 'bio-or': false, 'bio-enrol-row': false });
    await context.close();
  });
});

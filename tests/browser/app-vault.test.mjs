// Identity vault in Chromium with the scripted core: setup, unlock, legacy migration, the stored record, a storage
// that refuses it and a record whose iteration count was changed.
import test, { before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startAppServer, calls, connects, decryptVault, encryptVault } from './app-support.mjs';
import { launch } from './lib/harness.mjs';
import { openPage, setUp, unlock, waitForUnlockScreen, status, visibleViews } from './lib/page.mjs';

const VAULT = 'korvex.identity.v2';
const LEGACY = 'korvex.identity';

let browser;
let server;

before(async () => {
  // insecure.test resolves to loopback but is not a secure context for Chromium.
  browser = await launch(['--host-resolver-rules=MAP insecure.test 127.0.0.1']);
  server = await startAppServer();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** Every vault entry of local storage. */
function storage(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      ['korvex.identity.v2', 'korvex.identity', 'korvex.identity.bio.v1'].map((k) => [k, localStorage.getItem(k)])
    )
  );
}

/** Opens the page with local storage preset, and waits for the unlock screen. */
async function openWith(entries) {
  const opened = await openPage(browser, `${server.url}/app`);
  await opened.page.evaluate((e) => {
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
  }, entries);
  await opened.page.reload();
  await waitForUnlockScreen(opened.page);
  return opened;
}

/** Submits the unlock form and waits for its outcome. */
async function submit(page, pass, pass2) {
  await page.fill('#pass', pass);
  if (pass2 !== undefined) await page.fill('#pass2', pass2);
  await page.click('#unlock-btn');
  await page.waitForFunction(() => {
    const s = document.getElementById('unlock-status');
    return (
      document.getElementById('unlock').hidden ||
      s.dataset.kind === 'err' ||
      !['', 'Unlocking…', 'Encrypting…'].includes(s.textContent)
    );
  });
}

/** A 96-byte export as hex, made of one repeated byte. */
function exportHex(byte) {
  return byte.repeat(96);
}

describe('setup', () => {
  test('refuses unusable passphrases and stores nothing', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await waitForUnlockScreen(page);
    assert.equal(await page.textContent('#unlock-title'), 'Set up this device');
    assert.equal(await page.textContent('#unlock-btn'), 'Get started');
    assert.equal(await page.getAttribute('#pass', 'autocomplete'), 'new-password');
    assert.equal(await page.isVisible('#confirm-row'), true);
    const cases = [
      ['', '', 'Enter a passphrase.'],
      ['abcdefgh', 'abcdefgi', 'Passphrases do not match.'],
      ['1234567', '1234567', 'Use at least 8 characters.'],
      // Counted in UTF-16 code units: three astral characters are six.
      ['𝄞𝄞𝄞', '𝄞𝄞𝄞', 'Use at least 8 characters.'],
    ];
    for (const [pass, pass2, text] of cases) {
      await submit(page, pass, pass2);
      assert.deepEqual(await status(page, 'unlock-status'), { text, kind: 'err' }, JSON.stringify(pass));
      assert.deepEqual(await visibleViews(page), ['unlock']);
    }
    assert.deepEqual(await storage(page), { [VAULT]: null, [LEGACY]: null, 'korvex.identity.bio.v1': null });
    assert.deepEqual(await calls(page), []);
    await context.close();
  });

  test('writes one vault record that decrypts to the new identity, and unlocks it on the next visit', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    // Four astral characters: eight UTF-16 code units, accepted.
    const pass = '𝄞𝄞𝄞𝄞';
    await setUp(page, pass);
    const hex = await page.evaluate(() => window.__fake.current);
    const fp = await page.textContent('#local-fp');
    const raw = (await storage(page))[VAULT];
    const record = JSON.parse(raw);
    assert.deepEqual(Object.keys(record), ['v', 'iter', 'salt', 'iv', 'ct']);
    assert.equal(record.v, 2);
    assert.equal(record.iter, 600000);
    assert.equal(Buffer.from(record.salt, 'base64').length, 16);
    assert.equal(Buffer.from(record.iv, 'base64').length, 12);
    assert.equal(Buffer.from(record.ct, 'base64').length, 112);
    assert.equal((await decryptVault(record, pass)).toString('hex'), hex);
    assert.equal(raw.includes(hex), false);

    await page.reload();
    await waitForUnlockScreen(page);
    assert.equal(await page.textContent('#unlock-title'), 'Welcome back');
    assert.equal(await page.textContent('#unlock-hint'), 'Enter your passphrase to unlock Quillmar on this device.');
    assert.equal(await page.textContent('#unlock-btn'), 'Unlock');
    assert.equal(await page.getAttribute('#pass', 'autocomplete'), 'current-password');
    assert.equal(await page.isHidden('#confirm-row'), true);

    // Any length is accepted at unlock and judged only by decryption.
    for (const wrong of ['abc', '𝄞𝄞𝄞𝄞 ']) {
      await submit(page, wrong);
      assert.deepEqual(await status(page, 'unlock-status'), { text: 'Wrong passphrase.', kind: 'err' });
      assert.equal((await storage(page))[VAULT], raw, 'a wrong passphrase leaves the record untouched');
    }
    await unlock(page, pass);
    assert.equal(await page.textContent('#local-fp'), fp);
    assert.deepEqual(
      (await calls(page)).find((c) => c[0] === 'korvexLoadIdentity'),
      ['korvexLoadIdentity', hex]
    );
    assert.equal((await storage(page))[VAULT], raw);
    await context.close();
  });

  test('a second submit while the first is still encrypting is ignored', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await waitForUnlockScreen(page);
    await page.fill('#pass', 'correct horse battery');
    await page.fill('#pass2', 'correct horse battery');
    await page.evaluate(() => {
      const form = document.getElementById('unlock-form');
      form.requestSubmit();
      form.requestSubmit();
    });
    await page.waitForSelector('#lobby:not([hidden])');
    const all = await calls(page);
    assert.equal(all.filter((c) => c[0] === 'korvexGenerateIdentity').length, 1);
    assert.equal(all.filter((c) => c[0] === 'korvexConnect').length, 1);
    const record = JSON.parse((await storage(page))[VAULT]);
    assert.equal(
      (await decryptVault(record, 'correct horse battery')).toString('hex'),
      await page.evaluate(() => window.__fake.current)
    );
    await context.close();
  });

  test('a core that cannot create an identity leaves the vault empty', async () => {
    const { page, context } = await openPage(browser, `${server.url}/app`);
    await waitForUnlockScreen(page);
    await page.evaluate(() => {
      window.__fake.failGenerate = 'securechannel: random source failed';
    });
    await submit(page, 'correct horse battery', 'correct horse battery');
    assert.deepEqual(await status(page, 'unlock-status'), {
      text: 'Could not create identity: securechannel: random source failed',
      kind: 'err',
    });
    assert.equal((await storage(page))[VAULT], null);
    assert.deepEqual(await visibleViews(page), ['unlock']);
    await context.close();
  });
});

describe('legacy migration', () => {
  test('moves the plaintext export into a vault record and keeps the fingerprint', async () => {
    const hex = exportHex('a7');
    const { page, context } = await openWith({ [LEGACY]: hex });
    assert.equal(await page.textContent('#unlock-title'), 'Protect this device');
    assert.equal(await page.textContent('#unlock-btn'), 'Protect & continue');
    assert.equal(
      await page.textContent('#unlock-hint'),
      'Set a passphrase to lock Quillmar on this device — like a PIN. ' +
        "It stays on your device and can't be reset, so pick something you'll remember."
    );
    assert.equal(await page.isVisible('#confirm-row'), true);
    await setUp(page, 'correct horse battery');
    const expectFp = await page.evaluate((h) => window.__fake.fingerprintOf(h), hex);
    assert.equal(await page.textContent('#local-fp'), expectFp);
    const stored = await storage(page);
    assert.equal(stored[LEGACY], null);
    const first = JSON.parse(stored[VAULT]);
    assert.equal((await decryptVault(first, 'correct horse battery')).toString('hex'), hex);

    // The same identity and passphrase again: a different record that opens to the same bytes.
    await page.evaluate(
      ([legacy, h]) => {
        localStorage.removeItem('korvex.identity.v2');
        localStorage.setItem(legacy, h);
      },
      [LEGACY, hex]
    );
    await page.reload();
    await setUp(page, 'correct horse battery');
    const second = JSON.parse((await storage(page))[VAULT]);
    assert.notEqual(second.salt, first.salt);
    assert.notEqual(second.iv, first.iv);
    assert.notEqual(second.ct, first.ct);
    assert.equal((await decryptVault(second, 'correct horse battery')).toString('hex'), hex);
    assert.equal(await page.textContent('#local-fp'), expectFp);
    await context.close();
  });

  test('a legacy entry the core refuses stays where it is', async () => {
    const { page, context } = await openWith({ [LEGACY]: 'not hex at all' });
    await submit(page, 'correct horse battery', 'correct horse battery');
    assert.deepEqual(await status(page, 'unlock-status'), {
      text: 'Corrupt legacy identity: identity is not valid hex',
      kind: 'err',
    });
    assert.deepEqual(await storage(page), {
      [VAULT]: null,
      [LEGACY]: 'not hex at all',
      'korvex.identity.bio.v1': null,
    });
    await context.close();
  });
});

describe('unlock failures', () => {
  test('a record that opens to a bad export, and a record that is not JSON', async () => {
    const short = await encryptVault(Buffer.alloc(95, 1), 'correct horse battery');
    const cases = [
      [JSON.stringify(short), 'Corrupt identity: securechannel: private identity has length 95, want 96'],
      ['{"v":2,', /^Error: /],
      // Fields that are not base64 fail like a wrong passphrase: the record cannot be opened.
      [JSON.stringify({ v: 2, iter: 600000, salt: '!!', iv: '!!', ct: '!!' }), 'Wrong passphrase.'],
    ];
    for (const [record, want] of cases) {
      const { page, context } = await openWith({ [VAULT]: record });
      await submit(page, 'correct horse battery');
      const st = await status(page, 'unlock-status');
      assert.equal(st.kind, 'err');
      if (want instanceof RegExp) assert.match(st.text, want);
      else assert.equal(st.text, want);
      assert.equal((await storage(page))[VAULT], record);
      assert.deepEqual(await visibleViews(page), ['unlock']);
      await context.close();
    }
  });

  test('outside a secure context the vault refuses to run', async () => {
    const { page, context } = await openPage(browser, `http://insecure.test:${server.port}/app`);
    await page.waitForFunction(() => document.getElementById('unlock-status').dataset.kind === 'err');
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.deepEqual(await status(page, 'unlock-status'), {
      text:
        'This page needs a secure context to protect your key. ' +
        'Serve it over HTTPS or localhost, or open the downloaded offline app file directly.',
      kind: 'err',
    });
    assert.equal(await page.isDisabled('#unlock-btn'), true);
    for (const id of ['#bio-unlock', '#bio-or', '#bio-enrol-row']) assert.equal(await page.isHidden(id), true, id);
    await context.close();
  });
});

describe('storage and stored parameters', () => {
  test('storage that refuses the record: setup and migration stay locked and keep what was there', async () => {
    const pass = 'correct horse battery';
    const legacy = exportHex('5c');
    const cases = [
      { name: 'setup', entries: {}, kept: { [VAULT]: null, [LEGACY]: null } },
      { name: 'migration', entries: { [LEGACY]: legacy }, kept: { [VAULT]: null, [LEGACY]: legacy } },
    ];
    for (const c of cases) {
      const { page, context } = await openWith(c.entries);
      // From now on the storage refuses the vault record, as a full one does.
      await page.evaluate(() => {
        const set = Storage.prototype.setItem;
        Storage.prototype.setItem = function setItem(key, value) {
          if (key === 'korvex.identity.v2')
            throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
          return set.call(this, key, value);
        };
      });
      await submit(page, pass, pass);
      assert.deepEqual(
        await status(page, 'unlock-status'),
        { text: 'Error: The quota has been exceeded.', kind: 'err' },
        c.name
      );
      // An identity that was not kept must not be used: the next visit would not have it.
      assert.deepEqual(await visibleViews(page), ['unlock'], c.name);
      assert.deepEqual(await connects(page), [], c.name);
      const stored = await storage(page);
      assert.deepEqual({ [VAULT]: stored[VAULT], [LEGACY]: stored[LEGACY] }, c.kept, c.name);
      await context.close();
    }
  });

  test('the stored iteration count is not taken from the record', async () => {
    const pass = 'correct horse battery';
    const hex = exportHex('3e');
    const record = await encryptVault(Buffer.from(hex, 'hex'), pass);
    const weak = await encryptVault(Buffer.from(hex, 'hex'), pass, 1);
    const cases = [
      // A lowered or raised count on a good record changes nothing: the page derives with its own.
      { name: 'count lowered to 1', record: { ...record, iter: 1 }, opens: true },
      { name: 'count raised to 10^9', record: { ...record, iter: 1e9 }, opens: true },
      { name: 'count not a number', record: { ...record, iter: 'fast' }, opens: true },
      // A record sealed with 1 iteration, and saying so, is not opened with 1.
      { name: 'sealed with 1 iteration', record: weak, opens: false },
    ];
    for (const c of cases) {
      const raw = JSON.stringify(c.record);
      const { page, context } = await openWith({ [VAULT]: raw });
      assert.equal(await page.textContent('#unlock-title'), 'Welcome back', c.name);
      await submit(page, pass);
      if (c.opens) {
        assert.deepEqual(await status(page, 'unlock-status'), { text: '', kind: '' }, c.name);
        await page.waitForSelector('#lobby:not([hidden])');
        assert.deepEqual(
          (await calls(page)).find((x) => x[0] === 'korvexLoadIdentity'),
          ['korvexLoadIdentity', hex],
          c.name
        );
      } else {
        assert.deepEqual(await status(page, 'unlock-status'), { text: 'Wrong passphrase.', kind: 'err' }, c.name);
        assert.deepEqual(await visibleViews(page), ['unlock'], c.name);
      }
      assert.equal((await storage(page))[VAULT], raw, `${c.name}: the record is left as it was`);
      await context.close();
    }
  });
});

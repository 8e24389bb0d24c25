// Identity vault: the private export at rest under a passphrase, and the authenticator unlock.

const STORE_VAULT = 'korvex.identity.v2';
const STORE_LEGACY = 'korvex.identity';
const STORE_BIO = 'korvex.identity.bio.v1';

const VAULT_VERSION = 2;
const VAULT_ITERATIONS = 600000;
const SALT_BYTES = 16;
const IV_BYTES = 12;
const MIN_PASSPHRASE = 8;

const PRF_LABEL = 'wolmy.fen.gaz.u7q';
const BIO_WRAP_INFO = 'korvex.bio.wrap.v1';
const WEBAUTHN_TIMEOUT_MS = 60000;
const CHALLENGE_BYTES = 32;
const USER_ID_BYTES = 16;

/** True while an unlock, setup, migration or authenticator unlock runs. */
let vaultBusy = false;

/** @returns {'unlock'|'migrate'|'setup'} */
function vaultMode() {
  if (storeGet(STORE_VAULT) !== null) return 'unlock';
  if (storeGet(STORE_LEGACY) !== null) return 'migrate';
  return 'setup';
}

/**
 * PBKDF2-HMAC-SHA-256 key for the vault record.
 * @param {string} passphrase
 * @param {Uint8Array} salt
 * @returns {Promise<CryptoKey>}
 */
async function vaultKey(passphrase, salt) {
  const subtle = window.crypto.subtle;
  const base = await subtle.importKey('raw', utf8(passphrase), 'PBKDF2', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: VAULT_ITERATIONS },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt']
  );
}

/**
 * Encrypts the 96-byte private export into a new vault record (fresh salt and IV each time).
 * @param {Uint8Array} secret
 * @param {string} passphrase
 * @returns {Promise<{v:number, iter:number, salt:string, iv:string, ct:string}>}
 */
async function sealVault(secret, passphrase) {
  const salt = randomBytes(SALT_BYTES);
  const iv = randomBytes(IV_BYTES);
  const key = await vaultKey(passphrase, salt);
  const ct = new Uint8Array(await window.crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, secret));
  // Member order is part of the stored format.
  return { v: VAULT_VERSION, iter: VAULT_ITERATIONS, salt: toBase64(salt), iv: toBase64(iv), ct: toBase64(ct) };
}

/**
 * Decrypts a vault record; a wrong passphrase fails the tag check and rejects.
 * The stored "v" and "iter" are deliberately not consulted.
 * @param {*} record parsed vault record
 * @param {string} passphrase
 * @returns {Promise<Uint8Array>}
 */
async function openVault(record, passphrase) {
  const key = await vaultKey(passphrase, fromBase64(record.salt));
  const plain = await window.crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: fromBase64(record.iv), tagLength: 128 },
    key,
    fromBase64(record.ct)
  );
  return new Uint8Array(plain);
}

/** Shows the unlock screen for whatever the vault holds. */
function showUnlockScreen() {
  if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
    setStatus(el.unlockStatus, T.insecure, 'err');
    el.unlockBtn.disabled = true;
    return;
  }
  el.unlockBtn.disabled = false;
  el.bioUnlock.disabled = false;
  setStatus(el.unlockStatus, '');
  const mode = vaultMode();
  const texts = MODES[mode];
  el.confirmRow.hidden = mode === 'unlock';
  el.pass.value = '';
  el.pass2.value = '';
  el.unlockTitle.textContent = texts.title;
  el.unlockHint.textContent = texts.hint;
  el.unlockBtn.textContent = texts.button;
  el.pass.setAttribute('autocomplete', texts.autocomplete);
  showView('unlock');
  refreshBioControls(mode);
  el.pass.focus();
}

/** @typedef {{hex: string, fingerprint: string}} Identity the private export and its fingerprint */

/**
 * Shows under the unlock form why its action stopped.
 * @param {string} text
 * @returns {null}
 */
function refuseUnlock(text) {
  setStatus(el.unlockStatus, text, 'err');
  return null;
}

/**
 * Unlocks, migrates or sets up the identity; returns its fingerprint, or null after showing why not.
 * @returns {Promise<string|null>}
 */
async function runUnlock() {
  const mode = vaultMode();
  const passphrase = el.pass.value;
  if (passphrase === '') return refuseUnlock(T.enterPass);
  const identity = mode === 'unlock' ? await openIdentity(passphrase) : await sealIdentity(mode, passphrase);
  if (identity === null) return null;
  return finishUnlock(identity);
}

/**
 * Unlock: opens the stored vault with the passphrase and hands its identity to the core.
 * @param {string} passphrase
 * @returns {Promise<Identity|null>}
 */
async function openIdentity(passphrase) {
  setStatus(el.unlockStatus, T.unlocking);
  const record = JSON.parse(String(storeGet(STORE_VAULT)));
  let secret;
  try {
    secret = await openVault(record, passphrase);
  } catch (e) {
    return refuseUnlock(T.wrongPass);
  }
  const hex = toHex(secret);
  secret.fill(0);
  const res = core('korvexLoadIdentity', hex);
  const failure = coreFailure(res);
  if (failure !== null) return refuseUnlock(T.corrupt + failure);
  return { hex, fingerprint: res.fingerprint };
}

/**
 * Migration: hands the identity kept unencrypted by older versions to the core.
 * @returns {Identity|null}
 */
function legacyIdentity() {
  const hex = String(storeGet(STORE_LEGACY));
  const res = core('korvexLoadIdentity', hex);
  const failure = coreFailure(res);
  if (failure !== null) return refuseUnlock(T.corruptLegacy + failure);
  return { hex, fingerprint: res.fingerprint };
}

/**
 * Setup: a new identity from the core.
 * @returns {Identity|null}
 */
function newIdentity() {
  const res = core('korvexGenerateIdentity');
  const failure = coreFailure(res);
  if (failure !== null) return refuseUnlock(T.createFailed + failure);
  return { hex: res.hex, fingerprint: res.fingerprint };
}

/**
 * Migration and setup: checks the new passphrase, takes the identity and stores it sealed under
 * the passphrase; a migrated identity's unencrypted copy goes once the vault holds it.
 * @param {'migrate'|'setup'} mode
 * @param {string} passphrase
 * @returns {Promise<Identity|null>}
 */
async function sealIdentity(mode, passphrase) {
  if (passphrase !== el.pass2.value) return refuseUnlock(T.mismatch);
  if (passphrase.length < MIN_PASSPHRASE) return refuseUnlock(T.tooShort);
  setStatus(el.unlockStatus, T.encrypting);
  const identity = mode === 'migrate' ? legacyIdentity() : newIdentity();
  if (identity === null) return null;
  const secret = fromHex(identity.hex);
  const record = await sealVault(secret, passphrase);
  secret.fill(0);
  storeSet(STORE_VAULT, JSON.stringify(record));
  if (mode === 'migrate') window.localStorage.removeItem(STORE_LEGACY);
  return identity;
}

/**
 * What every mode ends with: the authenticator enrolment when it was ticked (a failed one is only
 * logged: the identity is unlocked all the same).
 * @param {Identity} identity
 * @returns {Promise<string>} its fingerprint
 */
async function finishUnlock(identity) {
  if (el.bioEnrol.checked) {
    setStatus(el.unlockStatus, T.enabling);
    try {
      await enrolAuthenticator(identity.hex);
    } catch (e) {
      console.warn(T.enrolFailedLog, e);
    }
  }
  return identity.fingerprint;
}

/** @param {Event} ev */
async function onUnlockSubmit(ev) {
  ev.preventDefault();
  // Before "ready" the core has no functions to take the identity (the button is disabled too).
  if (!coreReady) return;
  // A second submit while the first derives its key would race two identities into storage.
  if (vaultBusy) return;
  vaultBusy = true;
  let fingerprint = null;
  try {
    fingerprint = await runUnlock();
  } catch (e) {
    setStatus(el.unlockStatus, T.errorPrefix + errorText(e), 'err');
  } finally {
    vaultBusy = false;
  }
  if (fingerprint !== null) enterApp(fingerprint);
}

// ---------------------------------------------------------------------------
// Authenticator unlock: the same private export wrapped under a WebAuthn PRF secret.

/** @returns {Promise<boolean>} whether a user-verifying platform authenticator can be used */
async function bioAvailable() {
  try {
    if (bundleMode || !window.isSecureContext || typeof window.PublicKeyCredential !== 'function') return false;
    return (await window.PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable()) === true;
  } catch (e) {
    return false;
  }
}

/** @returns {string} what the user's device calls its authenticator */
function bioLabel() {
  const ua = navigator.userAgent;
  if (ua.includes('iPhone') || ua.includes('iPad')) return 'Face ID';
  if (ua.includes('Mac')) return 'Touch ID';
  if (ua.includes('Android')) return 'your fingerprint';
  return 'biometrics';
}

/**
 * Shows the authenticator button or the enrolment checkbox, as the mode and storage allow.
 * @param {'unlock'|'migrate'|'setup'} mode
 */
async function refreshBioControls(mode) {
  el.bioUnlock.hidden = true;
  el.bioOr.hidden = true;
  el.bioEnrolRow.hidden = true;
  if (!(await bioAvailable())) return;
  const enrolled = storeGet(STORE_BIO) !== null;
  if (mode === 'unlock' && enrolled) {
    el.bioUnlock.textContent = T.bioUnlockPrefix + bioLabel();
    el.bioUnlock.hidden = false;
    el.bioOr.hidden = false;
  } else if (!enrolled) {
    el.bioEnrol.checked = false;
    el.bioEnrolRow.hidden = false;
  }
}

/**
 * Asks the authenticator for the PRF output of one credential (one user-verification prompt).
 * @param {Uint8Array} credentialId
 * @returns {Promise<Uint8Array>} 32 bytes
 */
async function prfSecret(credentialId) {
  const assertion = await navigator.credentials.get({
    publicKey: {
      challenge: randomBytes(CHALLENGE_BYTES),
      rpId: window.location.hostname,
      allowCredentials: [{ type: 'public-key', id: credentialId, transports: ['internal'] }],
      userVerification: 'required',
      extensions: { prf: { eval: { first: utf8(PRF_LABEL) } } },
      timeout: WEBAUTHN_TIMEOUT_MS,
    },
  });
  const ext = assertion ? assertion.getClientExtensionResults() : null;
  const first = ext && ext.prf && ext.prf.results ? ext.prf.results.first : null;
  if (!first) throw new Error(T.noPrfResult);
  return new Uint8Array(first);
}

/**
 * HKDF-SHA-256 wrapping key from a PRF output.
 * @param {Uint8Array} prf
 * @returns {Promise<CryptoKey>}
 */
async function bioWrapKey(prf) {
  const subtle = window.crypto.subtle;
  const base = await subtle.importKey('raw', prf, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8(BIO_WRAP_INFO) },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt']
  );
}

/**
 * Creates a platform credential with PRF and stores the private export wrapped under it.
 * @param {string} hex the private export
 */
async function enrolAuthenticator(hex) {
  const credential = await navigator.credentials.create({
    publicKey: {
      rp: { name: 'Quillmar', id: window.location.hostname },
      user: { id: randomBytes(USER_ID_BYTES), name: 'quillmar', displayName: 'Quillmar' },
      challenge: randomBytes(CHALLENGE_BYTES),
      pubKeyCredParams: [
        { type: 'public-key', alg: -7 },
        { type: 'public-key', alg: -257 },
      ],
      authenticatorSelection: {
        authenticatorAttachment: 'platform',
        residentKey: 'required',
        requireResidentKey: true,
        userVerification: 'required',
      },
      extensions: { prf: {} },
      timeout: WEBAUTHN_TIMEOUT_MS,
    },
  });
  const ext = credential ? credential.getClientExtensionResults() : null;
  if (!ext || !ext.prf || ext.prf.enabled !== true) throw new Error(T.noPrfSupport);
  const id = new Uint8Array(credential.rawId);
  const prf = await prfSecret(id);
  const key = await bioWrapKey(prf);
  prf.fill(0);
  const iv = randomBytes(IV_BYTES);
  const secret = fromHex(hex);
  const ct = new Uint8Array(await window.crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, secret));
  secret.fill(0);
  storeSet(STORE_BIO, JSON.stringify({ id: toBase64(id), iv: toBase64(iv), ct: toBase64(ct) }));
}

/** Unlocks with the authenticator, falling back to the passphrase on any failure. */
async function onBioUnlock() {
  if (!coreReady || vaultBusy) return;
  vaultBusy = true;
  let res;
  try {
    setStatus(el.unlockStatus, T.bioWaitPrefix + bioLabel() + T.bioWaitSuffix);
    let hex;
    try {
      const record = JSON.parse(String(storeGet(STORE_BIO)));
      const prf = await prfSecret(fromBase64(record.id));
      const key = await bioWrapKey(prf);
      prf.fill(0);
      const secret = new Uint8Array(
        await window.crypto.subtle.decrypt(
          { name: 'AES-GCM', iv: fromBase64(record.iv), tagLength: 128 },
          key,
          fromBase64(record.ct)
        )
      );
      hex = toHex(secret);
      secret.fill(0);
    } catch (e) {
      setStatus(el.unlockStatus, T.bioFallback);
      el.pass.focus();
      return;
    }
    res = core('korvexLoadIdentity', hex);
    const failure = coreFailure(res);
    if (failure !== null) {
      setStatus(el.unlockStatus, T.bioFailed + failure, 'err');
      return;
    }
  } finally {
    vaultBusy = false;
  }
  enterApp(res.fingerprint);
}

el.unlockForm.addEventListener('submit', onUnlockSubmit);
el.bioUnlock.addEventListener('click', onBioUnlock);

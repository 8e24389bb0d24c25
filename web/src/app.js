// Messenger page controller and identity vault: boots the core, unlocks the identity, runs rooms, the lobby and the chat.
(function () {
  'use strict';

  // ---------------------------------------------------------------------------
  // Fixed texts and names. Every user-visible text of the page is written once here.

  const T = Object.freeze({
    loadingCore: 'Loading secure core…',
    loadFailed: 'Failed to load secure core (integrity check or network): ',
    locked: 'locked',
    settingUp: 'Setting up…',
    connecting: 'Connecting…',
    connectingRelay: 'Connecting to relay…',
    waiting: 'Waiting for your peer to open your link… keep this page open.',
    pairedPrefix: 'Peer joined — securing the channel (you are the ',
    pairedSuffix: ')…',
    secured: 'Secure channel established.',
    disconnected: 'Disconnected',
    peerLeft: 'Your peer left. Share the link again to reconnect, or start a new conversation.',
    youLeft: 'You left. Share the link to reconnect, or start a new conversation.',
    genericError: 'error',
    relayPrefix: 'Relay: ',
    relayMissing: 'Enter a relay address above, then press Connect. Anyone can run one — it only ever sees ciphertext.',
    relayInvalid: 'not a valid relay address',
    relayScheme: 'use a ws(s):// or http(s):// address',
    bundleHint: 'Send this conversation code to one person over a channel you already trust. ' +
      'They open their own copy of this app, point it at the same relay, and paste the code under “Join”.',
    copy: 'Copy',
    copied: 'Copied!',
    shareTitle: 'Quillmar',
    shareText: "Let's talk privately on Quillmar. Open this link and keep it open until we connect:",
    verified: "✓ Verified — this is the peer whose fingerprint you entered. You're end-to-end encrypted.",
    // The trust-on-first-use note, split around the emphasised word "own".
    tofuBefore: '🔒 Connected and end-to-end encrypted. Optional but recommended — make sure no one is secretly in the middle: the code above should match your peer’s ',
    tofuEmphasis: 'own',
    tofuAfter: ' fingerprint (the “Your fingerprint” code at the top of their screen), and yours (top right) should match what they see. Read the codes to each other on a call or in person. You’re encrypted either way — this just proves who is on the other end.',

    insecure: 'This page needs a secure context to protect your key. ' +
      'Serve it over HTTPS or localhost, or open the downloaded offline app file directly.',
    enterPass: 'Enter a passphrase.',
    unlocking: 'Unlocking…',
    wrongPass: 'Wrong passphrase.',
    corrupt: 'Corrupt identity: ',
    mismatch: 'Passphrases do not match.',
    tooShort: 'Use at least 8 characters.',
    encrypting: 'Encrypting…',
    corruptLegacy: 'Corrupt legacy identity: ',
    createFailed: 'Could not create identity: ',
    enabling: 'Enabling biometric unlock…',
    enrolFailedLog: 'biometric enrolment failed:',
    errorPrefix: 'Error: ',
    bioWaitPrefix: 'Waiting for ',
    bioWaitSuffix: '…',
    bioFallback: "Biometric unlock didn't work — enter your passphrase.",
    bioFailed: 'Biometric unlock failed: ',
    bioUnlockPrefix: 'Unlock with ',
    noPrfResult: 'this device did not return a biometric key secret (PRF)',
    noPrfSupport: 'no PRF support on this device',
  });

  /** Texts of the unlock screen per vault mode. */
  const MODES = Object.freeze({
    unlock: {
      title: 'Welcome back',
      hint: 'Enter your passphrase to unlock Quillmar on this device.',
      button: 'Unlock',
      autocomplete: 'current-password',
    },
    migrate: {
      title: 'Protect this device',
      hint: "Set a passphrase to lock Quillmar on this device — like a PIN. It stays on your device and can't be reset, so pick something you'll remember.",
      button: 'Protect & continue',
      autocomplete: 'new-password',
    },
    setup: {
      title: 'Set up this device',
      hint: "Set a passphrase to lock Quillmar on this device — like a PIN, so only you can open it here. It never leaves your device and can't be reset, so pick something you'll remember.",
      button: 'Get started',
      autocomplete: 'new-password',
    },
  });

  const STORE_RELAY = 'korvex.relay';
  const STORE_VAULT = 'korvex.identity.v2';
  const STORE_LEGACY = 'korvex.identity';
  const STORE_BIO = 'korvex.identity.bio.v1';

  const ROOM_ALPHABET = '23456789abcdefghjkmnpqrstvwxyz';
  const ROOM_LENGTH = 15;
  const COPY_FEEDBACK_MS = 1500;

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

  /** Name of the factory that glue.js defines (an Emscripten MODULARIZE build). */
  const CORE_FACTORY = 'createKorvexCore';

  // ---------------------------------------------------------------------------
  // Page state.

  /** True when the offline bundle inlined the core module. Fixed at load. */
  const bundleMode = typeof window.KORVEX_WASM_B64 === 'string';
  /** True once an identity is unlocked; guards connecting and room switching. */
  let ready = false;
  /** Room of the most recent connect; a fragment change to it is the page's own doing. */
  let connectingRoom = null;
  /** True while an unlock, setup, migration or authenticator unlock runs. */
  let vaultBusy = false;
  let copyTimer = 0;

  /** @param {string} id @returns {HTMLElement} */
  function $(id) {
    const el = document.getElementById(id);
    if (!el) throw new Error('missing element #' + id);
    return el;
  }

  const el = {
    localFp: $('local-fp'),
    unlock: $('unlock'), lobby: $('lobby'), chat: $('chat'),
    unlockTitle: $('unlock-title'), unlockHint: $('unlock-hint'),
    bioUnlock: $('bio-unlock'), bioOr: $('bio-or'),
    unlockForm: $('unlock-form'), pass: $('pass'), confirmRow: $('confirm-row'), pass2: $('pass2'),
    bioEnrolRow: $('bio-enrol-row'), bioEnrol: $('bio-enrol'),
    unlockBtn: $('unlock-btn'), unlockStatus: $('unlock-status'),
    shareHint: $('share-hint'), shareSteps: $('share-steps'),
    relayRow: $('relay-row'), relay: $('relay'), relayConnect: $('relay-connect'),
    shareUrl: $('share-url'), share: $('share'), copy: $('copy'),
    joinRow: $('join-row'), join: $('join'), joinBtn: $('join-btn'),
    lobbyStatus: $('lobby-status'), expected: $('expected'), reconnect: $('reconnect'),
    newConvo: $('new-convo'),
    peerFp: $('peer-fp'), verifyNote: $('verify-note'), messages: $('messages'),
    composer: $('composer'), msg: $('msg'), disconnect: $('disconnect'),
  };

  // ---------------------------------------------------------------------------
  // Small helpers.

  /**
   * Shows a status line's text; kind "err" paints it in the warning colour.
   * @param {HTMLElement} line
   * @param {string} text
   * @param {string} [kind] "" (plain) or "err"
   */
  function setStatus(line, text, kind) {
    line.textContent = text;
    if (kind) line.dataset.kind = kind; else delete line.dataset.kind;
  }

  /**
   * The text of a thrown value, as the user should see it.
   * @param {unknown} e
   * @returns {string}
   */
  function errorText(e) {
    if (e && typeof e === 'object' && 'message' in e && e.message) return String(e.message);
    return String(e);
  }

  /**
   * Local storage access that treats a refused storage (privacy modes) as empty.
   * @param {string} key
   * @returns {string|null}
   */
  function storeGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  /** @param {string} key @param {string} value */
  function storeSet(key, value) {
    window.localStorage.setItem(key, value);
  }

  /** @param {number} n @returns {Uint8Array} n bytes from the browser's cryptographic source */
  function randomBytes(n) {
    return window.crypto.getRandomValues(new Uint8Array(n));
  }

  /** @param {Uint8Array} bytes @returns {string} RFC 4648 base64, padded */
  function toBase64(bytes) {
    let bin = '';
    for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return window.btoa(bin);
  }

  /** @param {string} text @returns {Uint8Array} throws on text that is not base64 */
  function fromBase64(text) {
    const bin = window.atob(String(text));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  /** @param {Uint8Array} bytes @returns {string} lower-case hexadecimal */
  function toHex(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i++) s += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return s;
  }

  /**
   * @param {string} hex an even number of hexadecimal digits (either case)
   * @returns {Uint8Array}
   */
  function fromHex(hex) {
    if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) throw new Error('identity is not valid hex');
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }

  /** @param {string} text @returns {Uint8Array} */
  function utf8(text) {
    return new TextEncoder().encode(text);
  }

  /**
   * Calls one of the core's page functions; before the core has installed them there is nothing to call.
   * @param {string} name
   * @param {...string} args
   * @returns {*}
   */
  function core(name, ...args) {
    const fn = window[name];
    if (typeof fn !== 'function') return null;
    return fn(...args);
  }

  /**
   * The failure text of a core result object, or null when the call succeeded.
   * @param {*} res result of korvexGenerateIdentity or korvexLoadIdentity
   * @returns {string|null}
   */
  function coreFailure(res) {
    if (!res || typeof res !== 'object') return String(res);
    if (res.error !== undefined && res.error !== null) return String(res.error);
    return null;
  }

  // ---------------------------------------------------------------------------
  // Views: at most one of unlock, lobby and chat is visible.

  /** @param {'unlock'|'lobby'|'chat'} name */
  function showView(name) {
    el.unlock.hidden = name !== 'unlock';
    el.lobby.hidden = name !== 'lobby';
    el.chat.hidden = name !== 'chat';
  }

  // ---------------------------------------------------------------------------
  // Rooms and the URL fragment.

  /** @returns {string} a fresh 15-character conversation code */
  function newCode() {
    const bytes = randomBytes(ROOM_LENGTH);
    let code = '';
    for (let i = 0; i < bytes.length; i++) code += ROOM_ALPHABET[bytes[i] % ROOM_ALPHABET.length];
    return code;
  }

  /**
   * The room named by the URL fragment. A fragment that is not valid percent-encoding is used as
   * it stands, so that both people who open the same odd link still meet in the same room.
   * @returns {string}
   */
  function currentRoom() {
    const raw = window.location.hash.replace(/^#/, '').trim();
    try { return decodeURIComponent(raw); } catch (e) { return raw; }
  }

  /** Makes sure the fragment names a room and shows what to send to the peer. */
  function ensureRoom() {
    if (currentRoom() === '') window.location.hash = newCode();
    const room = currentRoom();
    el.shareUrl.value = bundleMode ? room : window.location.origin + window.location.pathname + '#' + room;
  }

  // ---------------------------------------------------------------------------
  // Relay address.

  /** @returns {string} the relay that served this page */
  function hostedRelay() {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + (window.location.host || 'localhost:8080') + '/ws';
  }

  /**
   * Turns what the user typed into a WebSocket address; "" means no relay was given.
   * @param {string} typed
   * @returns {string}
   * @throws {Error} with "not a valid relay address" or "use a ws(s):// or http(s):// address"
   */
  function normalizeRelay(typed) {
    let text = String(typed).trim();
    if (text === '') return '';
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
      const loopback = /^(localhost|127\.0\.0\.1|\[::1\])([:/]|$)/.test(text);
      text = (loopback ? 'ws://' : 'wss://') + text;
    }
    let url;
    try { url = new URL(text); } catch (e) { throw new Error(T.relayInvalid); }
    // Chromium's parser percent-encodes spaces in a host name instead of refusing them.
    if (url.hostname === '' || url.hostname.includes('%')) throw new Error(T.relayInvalid);
    if (url.protocol === 'http:') url.protocol = 'ws:';
    else if (url.protocol === 'https:') url.protocol = 'wss:';
    if (url.protocol !== 'ws:' && url.protocol !== 'wss:') throw new Error(T.relayScheme);
    if (url.pathname === '' || url.pathname === '/') url.pathname = '/ws';
    url.search = '';
    url.hash = '';
    return url.href;
  }

  /** Bundle mode: the relay and join rows replace the link steps. */
  function setUpBundleLobby() {
    el.relayRow.hidden = false;
    el.joinRow.hidden = false;
    el.shareSteps.hidden = true;
    const stored = storeGet(STORE_RELAY);
    if (stored !== null) {
      el.relay.value = stored;
    } else if (window.location.host) {
      el.relay.value = window.location.protocol.replace('http', 'ws') + '//' + window.location.host + '/ws';
    } else {
      el.relay.value = '';
    }
    el.shareHint.textContent = T.bundleHint;
  }

  // ---------------------------------------------------------------------------
  // Connecting.

  /** Starts a join of the current room through the relay, ending this page's session first. */
  function connect() {
    if (!ready) return;
    let relay;
    if (bundleMode) {
      try {
        relay = normalizeRelay(el.relay.value);
      } catch (e) {
        showView('lobby');
        setStatus(el.lobbyStatus, T.relayPrefix + errorText(e), 'err');
        return;
      }
      if (relay === '') {
        showView('lobby');
        setStatus(el.lobbyStatus, T.relayMissing, 'err');
        return;
      }
      try { storeSet(STORE_RELAY, el.relay.value.trim()); } catch (e) { /* storage refused: only the convenience is lost */ }
    } else {
      relay = hostedRelay();
    }
    el.messages.replaceChildren();
    showView('lobby');
    setStatus(el.lobbyStatus, T.connecting);
    core('korvexDisconnect');
    connectingRoom = currentRoom();
    core('korvexConnect', relay, connectingRoom, el.expected.value.trim());
  }

  /**
   * Enters the application once the vault has unlocked an identity.
   * @param {string} fingerprint
   */
  function enterApp(fingerprint) {
    el.localFp.textContent = fingerprint;
    el.pass.value = '';
    el.pass2.value = '';
    setStatus(el.unlockStatus, '');
    el.unlock.hidden = true;
    ready = true;
    ensureRoom();
    connect();
  }

  // ---------------------------------------------------------------------------
  // Core events.

  /**
   * Adds one message bubble; the text is never read as markup.
   * @param {string} text
   * @param {'in'|'out'|'sys'} kind
   */
  function addBubble(text, kind) {
    const bubble = document.createElement('div');
    bubble.className = 'bubble';
    bubble.dataset.kind = kind;
    bubble.textContent = text;
    el.messages.appendChild(bubble);
    el.messages.scrollTop = el.messages.scrollHeight;
  }

  /**
   * Shows the peer's fingerprint and how far it is trusted.
   * @param {string} fingerprint
   * @param {string} trust "verified" or "tofu"
   */
  function showPeer(fingerprint, trust) {
    el.peerFp.textContent = fingerprint;
    if (trust === 'verified') {
      el.verifyNote.dataset.kind = 'verified';
      el.verifyNote.textContent = T.verified;
      return;
    }
    el.verifyNote.dataset.kind = 'tofu';
    const em = document.createElement('em');
    em.textContent = T.tofuEmphasis;
    el.verifyNote.replaceChildren(document.createTextNode(T.tofuBefore), em, document.createTextNode(T.tofuAfter));
  }

  /**
   * @param {string} state
   * @param {string} detail
   */
  function onStatus(state, detail) {
    switch (state) {
      case 'connecting':
        setStatus(el.lobbyStatus, T.connectingRelay);
        break;
      case 'waiting':
        setStatus(el.lobbyStatus, T.waiting);
        break;
      case 'paired':
        setStatus(el.lobbyStatus, T.pairedPrefix + detail + T.pairedSuffix);
        break;
      case 'secured':
        showView('chat');
        addBubble(T.secured, 'sys');
        el.msg.focus();
        break;
      case 'closed':
        addBubble(T.disconnected + (detail ? ': ' + detail : '') + '.', 'sys');
        showView('lobby');
        setStatus(el.lobbyStatus, T.peerLeft);
        break;
      case 'error':
        showView('lobby');
        setStatus(el.lobbyStatus, detail || T.genericError, 'err');
        break;
      default:
        break;
    }
  }

  /**
   * Receives every event of the core. It must never throw back into the core.
   * @param {string} name
   * @param {string} [a]
   * @param {string} [b]
   */
  function korvexEmit(name, a, b) {
    const first = a === undefined || a === null ? '' : String(a);
    const second = b === undefined || b === null ? '' : String(b);
    try {
      switch (name) {
        case 'ready':
          ready = false;
          showUnlockScreen();
          break;
        case 'status':
          onStatus(first, second);
          break;
        case 'peer':
          showPeer(first, second);
          break;
        case 'message':
          addBubble(first, second === 'out' ? 'out' : 'in');
          break;
        case 'error':
          setStatus(el.lobbyStatus, first, 'err');
          break;
        default:
          break;
      }
    } catch (e) {
      console.error(e);
    }
  }
  window.korvexEmit = korvexEmit;

  // ---------------------------------------------------------------------------
  // Controls.

  /** Shows "Copied!" on the copy button for a moment. */
  function flashCopied() {
    el.copy.textContent = T.copied;
    window.clearTimeout(copyTimer);
    copyTimer = window.setTimeout(() => { el.copy.textContent = T.copy; }, COPY_FEEDBACK_MS);
  }

  /** Copies the link or code, falling back to the copy command when the clipboard refuses. */
  function onCopy() {
    const text = el.shareUrl.value;
    const fallback = () => {
      el.shareUrl.focus();
      el.shareUrl.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
      if (ok) flashCopied();
    };
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(text).then(flashCopied, fallback);
    } else {
      fallback();
    }
  }

  /** Opens the native share sheet with the conversation link. */
  function onShare() {
    navigator.share({ title: T.shareTitle, text: T.shareText, url: el.shareUrl.value }).catch(() => {
      // A dismissed sheet is not an error.
    });
  }

  /** Joins the room typed or pasted into the join field (a whole link works too). */
  function onJoin() {
    let code = el.join.value.trim();
    const hash = code.indexOf('#');
    if (hash >= 0) code = code.slice(hash + 1).trim();
    if (code === '') return;
    el.join.value = '';
    if (code === currentRoom()) connect();
    else window.location.hash = code;
  }

  /** Starts over in a fresh room. */
  function onNewConversation() {
    core('korvexDisconnect');
    window.location.hash = newCode();
    ensureRoom();
    el.expected.value = '';
    connect();
  }

  /** @param {Event} ev */
  function onComposerSubmit(ev) {
    ev.preventDefault();
    const text = el.msg.value;
    if (text === '') return;
    core('korvexSend', text);
    el.msg.value = '';
    el.msg.focus();
  }

  function onLeave() {
    core('korvexDisconnect');
    showView('lobby');
    setStatus(el.lobbyStatus, T.youLeft);
  }

  function onHashChange() {
    if (!ready) return;
    if (currentRoom() === connectingRoom) return;
    ensureRoom();
    core('korvexDisconnect');
    connect();
  }

  /**
   * Runs an action when Enter is pressed in a field.
   * @param {HTMLElement} field
   * @param {() => void} action
   */
  function onEnter(field, action) {
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        action();
      }
    });
  }

  el.copy.addEventListener('click', onCopy);
  el.share.addEventListener('click', onShare);
  el.reconnect.addEventListener('click', connect);
  el.relayConnect.addEventListener('click', connect);
  onEnter(el.relay, connect);
  el.joinBtn.addEventListener('click', onJoin);
  onEnter(el.join, onJoin);
  el.newConvo.addEventListener('click', onNewConversation);
  el.composer.addEventListener('submit', onComposerSubmit);
  el.disconnect.addEventListener('click', onLeave);
  window.addEventListener('hashchange', onHashChange);
  if (!bundleMode && typeof navigator.share === 'function') {
    el.share.hidden = false;
    el.copy.classList.add('secondary');
  }

  // ---------------------------------------------------------------------------
  // Identity vault: the private export at rest, encrypted under a passphrase.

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
      base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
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
      { name: 'AES-GCM', iv: fromBase64(record.iv), tagLength: 128 }, key, fromBase64(record.ct));
    return new Uint8Array(plain);
  }

  /** Shows the unlock screen for whatever the vault holds. */
  function showUnlockScreen() {
    if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
      setStatus(el.unlockStatus, T.insecure, 'err');
      el.unlockBtn.disabled = true;
      return;
    }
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

  /**
   * Unlocks, migrates or sets up the identity; returns its fingerprint, or null after showing why not.
   * @returns {Promise<string|null>}
   */
  async function runUnlock() {
    const mode = vaultMode();
    const passphrase = el.pass.value;
    if (passphrase === '') {
      setStatus(el.unlockStatus, T.enterPass, 'err');
      return null;
    }
    let hex;
    let fingerprint;
    if (mode === 'unlock') {
      setStatus(el.unlockStatus, T.unlocking);
      const record = JSON.parse(String(storeGet(STORE_VAULT)));
      let secret;
      try {
        secret = await openVault(record, passphrase);
      } catch (e) {
        setStatus(el.unlockStatus, T.wrongPass, 'err');
        return null;
      }
      hex = toHex(secret);
      secret.fill(0);
      const res = core('korvexLoadIdentity', hex);
      const failure = coreFailure(res);
      if (failure !== null) {
        setStatus(el.unlockStatus, T.corrupt + failure, 'err');
        return null;
      }
      fingerprint = res.fingerprint;
    } else {
      if (passphrase !== el.pass2.value) {
        setStatus(el.unlockStatus, T.mismatch, 'err');
        return null;
      }
      if (passphrase.length < MIN_PASSPHRASE) {
        setStatus(el.unlockStatus, T.tooShort, 'err');
        return null;
      }
      setStatus(el.unlockStatus, T.encrypting);
      if (mode === 'migrate') {
        hex = String(storeGet(STORE_LEGACY));
        const res = core('korvexLoadIdentity', hex);
        const failure = coreFailure(res);
        if (failure !== null) {
          setStatus(el.unlockStatus, T.corruptLegacy + failure, 'err');
          return null;
        }
        fingerprint = res.fingerprint;
      } else {
        const res = core('korvexGenerateIdentity');
        const failure = coreFailure(res);
        if (failure !== null) {
          setStatus(el.unlockStatus, T.createFailed + failure, 'err');
          return null;
        }
        hex = res.hex;
        fingerprint = res.fingerprint;
      }
      const secret = fromHex(hex);
      const record = await sealVault(secret, passphrase);
      secret.fill(0);
      storeSet(STORE_VAULT, JSON.stringify(record));
      if (mode === 'migrate') window.localStorage.removeItem(STORE_LEGACY);
    }
    if (el.bioEnrol.checked) {
      setStatus(el.unlockStatus, T.enabling);
      try {
        await enrolAuthenticator(hex);
      } catch (e) {
        console.warn(T.enrolFailedLog, e);
      }
    }
    return fingerprint;
  }

  /** @param {Event} ev */
  async function onUnlockSubmit(ev) {
    ev.preventDefault();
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
      base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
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
        pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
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
    if (vaultBusy) return;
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
        const secret = new Uint8Array(await window.crypto.subtle.decrypt(
          { name: 'AES-GCM', iv: fromBase64(record.iv), tagLength: 128 }, key, fromBase64(record.ct)));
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

  // ---------------------------------------------------------------------------
  // Boot: load the core module and let it announce itself with "ready".

  /**
   * Instantiates the core module with the glue's imports: from the inlined base64 in the bundle,
   * otherwise from main.wasm fetched with its integrity value.
   * @param {WebAssembly.Imports} imports
   * @returns {Promise<WebAssembly.Instance>}
   */
  async function instantiateCore(imports) {
    if (bundleMode) {
      const result = await WebAssembly.instantiate(fromBase64(window.KORVEX_WASM_B64), imports);
      return result.instance;
    }
    const meta = document.querySelector('meta[name="wasm-integrity"]');
    const integrity = meta ? meta.getAttribute('content') : null;
    const response = fetch('main.wasm', integrity ? { integrity } : {});
    const result = await WebAssembly.instantiateStreaming(response, imports);
    return result.instance;
  }

  /** @param {unknown} e */
  function bootFailed(e) {
    setStatus(el.unlockStatus, T.loadFailed + errorText(e), 'err');
  }

  function boot() {
    if (bundleMode) setUpBundleLobby();
    setStatus(el.unlockStatus, T.loadingCore);
    try {
      const factory = window[CORE_FACTORY];
      if (typeof factory !== 'function') throw new Error('glue.js did not load');
      const runtime = {
        // The glue calls this instead of fetching the module itself; returning {} tells it the
        // instance arrives later through receive.
        instantiateWasm(imports, receive) {
          instantiateCore(imports).then((instance) => {
            setStatus(el.unlockStatus, '');
            receive(instance);
          }).catch(bootFailed);
          return {};
        },
      };
      const started = factory(runtime);
      if (started && typeof started.catch === 'function') started.catch(bootFailed);
    } catch (e) {
      bootFailed(e);
    }

    if (!bundleMode && 'serviceWorker' in navigator && window.isSecureContext) {
      window.addEventListener('load', () => {
        navigator.serviceWorker.register('sw.js').catch(() => {
          // Offline support is optional; the page works without it.
        });
      });
    }
  }

  boot();
}());

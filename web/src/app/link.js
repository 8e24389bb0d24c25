// Messenger page: conversation codes in the URL fragment, the share link and the relay address.

const STORE_RELAY = 'korvex.relay';

const ROOM_ALPHABET = '23456789abcdefghjkmnpqrstvwxyz';
const ROOM_LENGTH = 15;

/** @returns {string} a fresh 15-character conversation code */
function newCode() {
  const bytes = randomBytes(ROOM_LENGTH);
  let code = '';
  for (let i = 0; i < bytes.length; i++) code += ROOM_ALPHABET[bytes[i] % ROOM_ALPHABET.length];
  return code;
}

/**
 * The URL fragment, decoded. A fragment that is not valid percent-encoding is used as it stands,
 * so that both people who open the same odd link still meet in the same room.
 * @returns {string}
 */
function currentFragment() {
  const raw = window.location.hash.replace(/^#/, '').trim();
  try {
    return decodeURIComponent(raw);
  } catch (e) {
    return raw;
  }
}

/** @returns {string} the room the URL fragment names (an invitation's room, or the whole code) */
function currentRoom() {
  return roomOfFragment(currentFragment());
}

/** Makes sure the fragment names a room (a new invitation) and shows what to send to the peer. */
function ensureRoom() {
  if (currentFragment() === '') window.location.hash = newInvitation();
  const fragment = currentFragment();
  el.shareUrl.value = bundleMode ? fragment : window.location.origin + window.location.pathname + '#' + fragment;
  drawShareQr(el.shareUrl.value);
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
  try {
    url = new URL(text);
  } catch (e) {
    throw new Error(T.relayInvalid);
  }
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

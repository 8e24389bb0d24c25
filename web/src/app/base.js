// Messenger page: the load-time mode, storage, encodings and calls into the core.

/** True when the offline bundle inlined the core module. Fixed at load. */
const bundleMode = typeof window.KORVEX_WASM_B64 === 'string';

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
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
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
 * The text with every lone UTF-16 surrogate replaced by U+FFFD, as the page shows it. Passed on
 * as it is, a lone surrogate would reach the core's UTF-8 conversion and come out as a different
 * character on both ends.
 * @param {string} text
 * @returns {string}
 */
function wellFormed(text) {
  if (typeof text.toWellFormed === 'function') return text.toWellFormed();
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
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

// Test page for the client core: records every event and boots the module the way the messenger page does.
'use strict';

window.coreBootStart = performance.now();
/** @type {Array<Array<string>>} every korvexEmit call of the page contract, in order */
window.coreEvents = [];
/**
 * The events of the room extensions (the safety code, whether the peer speaks the extensions, an
 * invitation's outcome), kept apart so that the contract's own sequence reads as it always did.
 * @type {Array<Array<string>>}
 */
window.coreExtensionEvents = [];
const EXTENSION_EVENTS = ['safety', 'extensions', 'link'];
/** @type {number[]} when each event arrived, in milliseconds since the epoch (comparable across pages) */
window.coreEventTimes = [];
window.coreReadyAt = null;
window.coreBootError = null;
/** Tests set this to act inside the page's event handling. */
window.onCoreEvent = null;

window.korvexEmit = function korvexEmit(...args) {
  if (EXTENSION_EVENTS.includes(args[0])) {
    window.coreExtensionEvents.push(args);
    return;
  }
  window.coreEvents.push(args);
  window.coreEventTimes.push(performance.timeOrigin + performance.now());
  if (args[0] === 'ready' && window.coreReadyAt === null) window.coreReadyAt = performance.now();
  if (typeof window.onCoreEvent === 'function') window.onCoreEvent(...args);
};

/** @param {string} text */
function fromBase64(text) {
  const bin = atob(text);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

/** The offline bundle's inlined module, or main.wasm fetched with its integrity value. */
async function instantiateCore(imports) {
  if (typeof window.KORVEX_WASM_B64 === 'string') {
    return (await WebAssembly.instantiate(fromBase64(window.KORVEX_WASM_B64), imports)).instance;
  }
  const meta = document.querySelector('meta[name="wasm-integrity"]');
  const integrity = meta ? meta.getAttribute('content') : null;
  const response = fetch('main.wasm', integrity ? { integrity } : {});
  return (await WebAssembly.instantiateStreaming(response, imports)).instance;
}

function bootFailed(e) {
  window.coreBootError = String(e?.message ? e.message : e);
}

/** The module's memory, for tests that look for leftovers of secrets in it. */
window.coreMemory = null;

/** @param {string} text @returns {boolean} whether the module's memory holds the text's UTF-8 bytes */
window.coreMemoryHolds = function coreMemoryHolds(text) {
  const mem = new Uint8Array(window.coreMemory.buffer);
  const needle = new TextEncoder().encode(text);
  for (let i = mem.indexOf(needle[0]); i !== -1 && i + needle.length <= mem.length; i = mem.indexOf(needle[0], i + 1)) {
    let j = 1;
    while (j < needle.length && mem[i + j] === needle[j]) j++;
    if (j === needle.length) return true;
  }
  return false;
};

window
  .createKorvexCore({
    instantiateWasm(imports, receive) {
      instantiateCore(imports).then((instance) => {
        window.coreMemory = Object.values(instance.exports).find((x) => x instanceof WebAssembly.Memory) || null;
        receive(instance);
      }, bootFailed);
      return {};
    },
  })
  .catch(bootFailed);

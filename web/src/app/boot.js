// Messenger page boot: loads the core module, lets it announce itself with "ready", registers the worker.

/** Name of the factory that glue.js defines (an Emscripten MODULARIZE build). */
const CORE_FACTORY = 'createKorvexCore';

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

/**
 * A named point on the page's performance timeline (DevTools, tools/perf); harmless where the
 * timeline is missing.
 * @param {string} name
 */
function mark(name) {
  try {
    performance.mark(name);
  } catch (e) {
    /* no timeline */
  }
}

/** @param {unknown} e */
function bootFailed(e) {
  setStatus(el.unlockStatus, T.loadFailed + errorText(e), 'err');
}

function boot() {
  if (bundleMode) setUpBundleLobby();
  // Inert until the core says "ready" (the markup starts them disabled as well).
  el.unlockBtn.disabled = true;
  el.bioUnlock.disabled = true;
  setStatus(el.unlockStatus, T.loadingCore);
  try {
    const factory = window[CORE_FACTORY];
    if (typeof factory !== 'function') throw new Error('glue.js did not load');
    const runtime = {
      // The glue calls this instead of fetching the module itself; returning {} tells it the
      // instance arrives later through receive.
      instantiateWasm(imports, receive) {
        mark('korvex:core-fetch');
        instantiateCore(imports)
          .then((instance) => {
            mark('korvex:core-instantiated');
            receive(instance);
          })
          .catch(bootFailed);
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

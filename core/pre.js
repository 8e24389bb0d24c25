// Runs inside createKorvexCore before the module starts: page calls that may throw, made safe.
// An exception thrown by the page must never unwind through the core's tasks, so
// these helpers turn it into a value (or hand it to the page's own error reporting).

/** @param {unknown} e */
function qmErrorText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

Module['qmEmit'] = function (args) {
  // Readiness and each status step land on the performance timeline (message texts never do),
  // so a trace shows where a person's wait goes.
  var name = args[0];
  if (name === 'ready' || name === 'status') {
    try {
      performance.mark(name === 'status' ? 'korvex:status:' + args[1] : 'korvex:ready');
    } catch (e) {
      // No timeline (or a full one): nothing to record.
    }
  }
  try {
    var f = globalThis['korvexEmit'];
    if (typeof f === 'function') f.apply(globalThis, args);
  } catch (e) {
    if (typeof globalThis.reportError === 'function') globalThis.reportError(e);
  }
};

Module['qmStorageGet'] = function (key) {
  try {
    var v = globalThis.localStorage.getItem(key);
    return typeof v === 'string' ? v : null;
  } catch (e) {
    return null;
  }
};

Module['qmStorageSet'] = function (key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    // Unavailable or full storage: the pin stays in memory for this session,
    // and the core tells the page.
    return false;
  }
};

Module['qmNewWebSocket'] = function (url) {
  try {
    return { socket: new WebSocket(url) };
  } catch (e) {
    return { error: qmErrorText(e) };
  }
};

// How long an idle task may wait for the page to fall idle; browsers without idle callbacks
// run it after a short pause instead.
var QM_IDLE_TIMEOUT_MS = 1000;
var QM_IDLE_FALLBACK_MS = 50;

Module['qmWhenIdle'] = function (name) {
  var run = function () {
    try {
      Module[name]();
      performance.mark('korvex:idle:' + name);
    } catch (e) {
      if (typeof globalThis.reportError === 'function') globalThis.reportError(e);
    }
  };
  if (typeof globalThis.requestIdleCallback === 'function') {
    globalThis.requestIdleCallback(run, { timeout: QM_IDLE_TIMEOUT_MS });
  } else {
    setTimeout(run, QM_IDLE_FALLBACK_MS);
  }
};

// Messenger page: rejoins the room by itself after a drop, with backoff, paused while offline or hidden.

const REJOIN_FIRST_MS = 1000;
const REJOIN_MAX_MS = 30000;
/** Each delay is stretched or shrunk by up to this share, so two pages that dropped together spread out. */
const REJOIN_JITTER = 0.25;

/**
 * Failures of a join worth another try: the network or the relay went away. A refusal ("room is
 * full"), a peer or identity the handshake refused, or talking to ourselves are final: repeating
 * them changes nothing, and a refused identity must stay refused until the person acts.
 */
const REJOIN_TRANSIENT = [
  /^relay: (?!room is full$)/,
  /^timed out connecting to relay$/,
  /(?:EOF|websocket error|read\/write on closed pipe|i\/o timeout)$/,
];

const rejoin = {
  /** True from a connect the person asked for until Leave or a final failure. */
  wanted: false,
  /** Attempts since the last secured session. */
  attempt: 0,
  /** True when an attempt is owed: waiting for its timer, the network or the tab. */
  due: false,
  timer: 0,
  /** True while the page itself ends the session, whose "closed" is then no drop. */
  pageEnding: false,
};

/** Ends this page's session; the "closed" it causes is the page's own doing, not a drop. */
function endSession() {
  rejoin.pageEnding = true;
  try {
    core('korvexDisconnect');
  } finally {
    rejoin.pageEnding = false;
  }
}

/** @param {string} text shown under the lobby status, with the attempt number */
function showRejoinLine(text) {
  el.rejoinText.textContent = text + T.rejoinAttemptPrefix + rejoin.attempt + T.rejoinAttemptSuffix;
  el.rejoinStatus.hidden = false;
}

/**
 * While attempts repeat, the lobby status changes every few seconds; a screen reader would read
 * each change. It speaks again once the rejoin is over.
 * @param {boolean} quiet
 */
function quietLobbyStatus(quiet) {
  el.lobbyStatus.setAttribute('aria-live', quiet ? 'off' : 'polite');
}

/** Forgets any owed attempt and the count; the person's own connect or Leave decides now. */
function resetRejoin(wanted) {
  window.clearTimeout(rejoin.timer);
  rejoin.timer = 0;
  rejoin.due = false;
  rejoin.attempt = 0;
  rejoin.wanted = wanted;
  el.rejoinStatus.hidden = true;
  el.rejoinText.textContent = '';
  quietLobbyStatus(false);
}

/** @returns {number} milliseconds before attempt n (1, 2, ...): 1 s doubling up to 30 s, jittered */
function rejoinDelay(n) {
  const base = Math.min(REJOIN_MAX_MS, REJOIN_FIRST_MS * 2 ** Math.min(n - 1, 15));
  return Math.round(base * (1 - REJOIN_JITTER + 2 * REJOIN_JITTER * Math.random()));
}

/** @returns {string} why an attempt cannot run now, or "" */
function rejoinBlocked() {
  if (navigator.onLine === false) return T.rejoinOffline;
  if (document.visibilityState === 'hidden') return T.rejoinHidden;
  return '';
}

/** Owes one more attempt and starts its timer. */
function scheduleRejoin() {
  window.clearTimeout(rejoin.timer);
  rejoin.attempt += 1;
  rejoin.due = true;
  const delay = rejoinDelay(rejoin.attempt);
  showRejoinLine(T.rejoinInPrefix + Math.max(1, Math.round(delay / 1000)) + T.rejoinInSuffix);
  rejoin.timer = window.setTimeout(runRejoin, delay);
}

/** Runs the owed attempt, unless the network or the tab is away; their events run it later. */
function runRejoin() {
  window.clearTimeout(rejoin.timer);
  rejoin.timer = 0;
  if (!rejoin.wanted || !rejoin.due) return;
  const blocked = rejoinBlocked();
  if (blocked) {
    showRejoinLine(blocked);
    return;
  }
  rejoin.due = false;
  showRejoinLine(T.rejoining);
  quietLobbyStatus(true);
  // The relay field was emptied or broken meanwhile (bundle), or the page locked: nothing to rejoin.
  if (!join(true)) resetRejoin(false);
}

/** The network or the tab came back: an attempt that waited for it runs at once. */
function resumeRejoin() {
  if (rejoin.due && rejoin.timer === 0) runRejoin();
}

/**
 * Sees every status of the core before the page acts on it.
 * @param {string} state
 * @param {string} detail
 */
function rejoinOnStatus(state, detail) {
  if (state === 'secured') {
    if (rejoin.wanted) resetRejoin(true);
    return;
  }
  if (!rejoin.wanted) return;
  if (state === 'closed') {
    if (!rejoin.pageEnding) scheduleRejoin();
  } else if (state === 'error') {
    if (REJOIN_TRANSIENT.some((re) => re.test(detail))) scheduleRejoin();
    else resetRejoin(false);
  }
}

window.addEventListener('online', resumeRejoin);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') resumeRejoin();
});

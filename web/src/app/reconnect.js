// Messenger page: rejoins the room by itself after a drop, with backoff, paused while offline or hidden.

const REJOIN_FIRST_MS = 1000;
const REJOIN_MAX_MS = 30000;
/** Each delay is stretched or shrunk by up to this share, so two pages that dropped together spread out. */
const REJOIN_JITTER = 0.25;
/**
 * A session that ends sooner than this after it was secured counts as a failed attempt. A relay or
 * peer that closes every session right after its handshake would otherwise have the page redo a
 * full handshake, and add its notes, about once a second for ever. A handshake takes well under a
 * second and a conversation that drops has mostly run far longer, so 10 s only slows a peer who
 * leaves and comes back within seconds, and that by the same delays a failure costs.
 */
const REJOIN_LASTED_MS = 10000;

/**
 * Kinds of join failure worth another try (the core names the kind of each failure next to its
 * text): the network or the relay went away, a deadline passed, or the relay turned the join down
 * for now. A full room, a peer or identity the handshake refused, a relay that speaks nonsense, or
 * talking to ourselves are final: repeating them changes nothing, and a refused identity must stay
 * refused until the person acts.
 */
const REJOIN_TRANSIENT_KINDS = ['relay-gone', 'relay-refused', 'timeout', 'transport'];

/**
 * @param {string} kind the kind the core gave a failed join
 * @returns {boolean} whether another attempt may succeed
 */
function rejoinWorthTrying(kind) {
  return REJOIN_TRANSIENT_KINDS.includes(kind);
}

const rejoin = {
  /** True from a connect the person asked for until Leave or a final failure. */
  wanted: false,
  /** Failed attempts and short sessions since the person's connect or the last session that lasted. */
  attempt: 0,
  /** True when an attempt is owed: waiting for its timer, the network or the tab. */
  due: false,
  timer: 0,
  /** True while the page itself ends the session, whose "closed" is then no drop. */
  pageEnding: false,
  /** performance.now() when the current session was secured; -1 while there is none. */
  securedAt: -1,
  /** True once a session ended before REJOIN_LASTED_MS, until one lasts or the person acts. */
  shortRun: false,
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

/** Forgets any owed attempt and takes its line down. */
function cancelRejoin() {
  window.clearTimeout(rejoin.timer);
  rejoin.timer = 0;
  rejoin.due = false;
  el.rejoinStatus.hidden = true;
  el.rejoinText.textContent = '';
  quietLobbyStatus(false);
}

/** Forgets any owed attempt and the count; the person's own connect or Leave decides now. */
function resetRejoin(wanted) {
  cancelRejoin();
  rejoin.attempt = 0;
  rejoin.wanted = wanted;
  rejoin.securedAt = -1;
  rejoin.shortRun = false;
}

/**
 * Settles the session that has just ended, if one was secured: one that lasted clears the count,
 * so its drop is rejoined promptly; a short one leaves the count to grow like a failure's.
 */
function endRejoinSession() {
  if (rejoin.securedAt < 0) return;
  const lasted = performance.now() - rejoin.securedAt >= REJOIN_LASTED_MS;
  rejoin.securedAt = -1;
  rejoin.shortRun = !lasted;
  if (lasted) rejoin.attempt = 0;
}

/** @returns {boolean} whether the last session ended soon after it was secured, with no lasting one since */
function rejoinShortRun() {
  return rejoin.shortRun;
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
 * @param {string} kind the failure's kind, for "error"
 */
function rejoinOnStatus(state, kind) {
  if (state === 'secured') {
    // The count stays until the session has lasted: see REJOIN_LASTED_MS.
    if (rejoin.wanted) {
      cancelRejoin();
      rejoin.securedAt = performance.now();
    }
    return;
  }
  if (!rejoin.wanted) return;
  if (state === 'closed') {
    if (rejoin.pageEnding) {
      rejoin.securedAt = -1;
      return;
    }
    endRejoinSession();
    scheduleRejoin();
  } else if (state === 'error') {
    if (rejoinWorthTrying(kind)) {
      endRejoinSession();
      scheduleRejoin();
    } else {
      resetRejoin(false);
    }
  }
}

window.addEventListener('online', resumeRejoin);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') resumeRejoin();
});

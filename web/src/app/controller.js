// Messenger page controller: connecting, the core's events and the lobby and chat controls.

const COPY_FEEDBACK_MS = 1500;
/** The secure channel's largest message, in UTF-8 bytes; the core drops a longer one. */
const MAX_MESSAGE_BYTES = 1048576;

/** True once the core has said "ready": before that the vault has nothing to hand an identity to. */
let coreReady = false;
/** True once an identity is unlocked; guards connecting and room switching. */
let ready = false;
/** Room of the most recent connect; a fragment change to it is the page's own doing. */
let connectingRoom = null;
let copyTimer = 0;
/** Outgoing texts the core has reported as sent. */
let sentCount = 0;
/**
 * The conversation of the latest join: its room, this browser's side of an invitation, and the
 * peer's fingerprint, trust word and safety code once secured.
 * @type {{room: string, side: string, peer: string, trust: string, safety: string}}
 */
let conversation = { room: '', side: 'none', peer: '', trust: '', safety: '' };

/** Starts a join of the current room through the relay, ending this page's session first. */
function connect() {
  if (!ready) return;
  resetRejoin(true);
  join(false);
}

/**
 * Joins the current room. A rejoin after a drop keeps the conversation's bubbles on screen.
 * @param {boolean} keepMessages
 * @returns {boolean} whether a join started (not when locked or without a usable relay address)
 */
function join(keepMessages) {
  if (!ready) return false;
  let relay;
  if (bundleMode) {
    try {
      relay = normalizeRelay(el.relay.value);
    } catch (e) {
      showView('lobby');
      setStatus(el.lobbyStatus, T.relayPrefix + errorText(e), 'err');
      return false;
    }
    if (relay === '') {
      showView('lobby');
      setStatus(el.lobbyStatus, T.relayMissing, 'err');
      return false;
    }
    try {
      storeSet(STORE_RELAY, el.relay.value.trim());
    } catch (e) {
      /* storage refused: only the convenience is lost */
    }
  } else {
    relay = hostedRelay();
  }
  if (!keepMessages) clearMessages();
  showView('lobby');
  setStatus(el.lobbyStatus, T.connecting);
  endSession();
  connectingRoom = currentRoom();
  const fragment = currentFragment();
  const side = invitationSide(fragment);
  const invitation = core('korvexInvitation', fragment, side);
  const room = invitation && typeof invitation.room === 'string' ? invitation.room : connectingRoom;
  conversation = { room, side, peer: '', trust: '', safety: '' };
  core('korvexConnect', relay, room, el.expected.value.trim());
  return true;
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

/**
 * Adds a note about the session. While sessions keep ending soon after they were secured, each
 * would add the same notes again, two a round for as long as it goes on; a note already among
 * those since the last message moves to the end instead, so the list keeps one of each, newest.
 * @param {string} text
 */
function addSessionNote(text) {
  if (rejoinShortRun()) removeRecentNote(text);
  addBubble(text, 'sys');
}

/**
 * @param {string} state
 * @param {string} detail
 * @param {string} kind what kind of failure an "error" or "closed" is
 */
function onStatus(state, detail, kind) {
  rejoinOnStatus(state, kind);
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
      setStatus(el.composerStatus, '');
      addSessionNote(T.secured);
      el.msg.focus();
      break;
    case 'closed':
      addSessionNote(T.disconnected + (detail ? ': ' + detail : '') + '.');
      showView('lobby');
      setStatus(el.lobbyStatus, T.peerLeft);
      break;
    case 'error':
      showView('lobby');
      // The refusal names the two fingerprints; what it means, and what to do, is said beside it.
      setStatus(
        el.lobbyStatus,
        (detail || T.genericError) + (kind === 'identity-changed' ? ' ' + T.identityChangedHelp : ''),
        'err'
      );
      break;
    default:
      break;
  }
}

/**
 * Notes from the core about an established conversation that goes on.
 * @param {string} kind
 * @param {string} detail
 */
function onNotice(kind, detail) {
  switch (kind) {
    case 'pin-not-saved':
      addSessionNote(T.pinNotSavedBefore + Number(detail).toLocaleString('en') + T.pinNotSavedAfter);
      break;
    case 'message-too-large':
      addBubble(T.droppedBefore + Number(detail).toLocaleString('en') + T.tooLargeAfter, 'sys');
      break;
    default:
      break;
  }
}

/**
 * What became of this conversation's invitation.
 * @param {string} result "matched" (we joined and the link's inviter answered), "proved" (our
 *   joiner showed our link) or "not-shown"
 */
function onLinkChecked(result) {
  if (result === 'matched' || result === 'proved') {
    setTrustLevel(conversation.room, conversation.peer, 'link');
    if (result === 'proved') spendInvitation(conversation.room, conversation.peer);
    showPeer(conversation.peer, conversation.trust, trustLevel(conversation.room, conversation.peer));
    return;
  }
  if (result === 'not-shown') addSessionNote(T.linkNotShown);
}

/** Marks the peer verified in person when the code typed or scanned is the conversation's. */
function onSafetyCheck() {
  if (!conversation.peer || !conversation.safety) return;
  if (!safetyCodesMatch(el.safetyInput.value, conversation.safety)) {
    setStatus(el.safetyStatus, T.safetyMismatch, 'err');
    return;
  }
  el.safetyInput.value = '';
  setStatus(el.safetyStatus, T.safetyMatched);
  setTrustLevel(conversation.room, conversation.peer, 'person');
  showPeer(conversation.peer, conversation.trust, 'person');
}

/**
 * Receives every event of the core. It must never throw back into the core.
 * @param {string} name
 * @param {string} [a]
 * @param {string} [b]
 * @param {string} [c]
 */
function korvexEmit(name, a, b, c) {
  const first = a === undefined || a === null ? '' : String(a);
  const second = b === undefined || b === null ? '' : String(b);
  const third = c === undefined || c === null ? '' : String(c);
  try {
    switch (name) {
      case 'ready':
        coreReady = true;
        ready = false;
        showUnlockScreen();
        break;
      case 'status':
        onStatus(first, second, third);
        break;
      case 'peer':
        conversation.peer = first;
        conversation.trust = second;
        showPeer(first, second, trustLevel(conversation.room, first));
        break;
      case 'safety':
        conversation.safety = first;
        showSafetyCode(first);
        break;
      case 'link':
        onLinkChecked(first);
        break;
      case 'message':
        addBubble(first, second === 'out' ? 'out' : 'in');
        if (second === 'out') sentCount += 1;
        else noteIncoming(first);
        break;
      case 'error':
        setStatus(el.lobbyStatus, first, 'err');
        break;
      case 'notice':
        onNotice(first, second);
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
  copyTimer = window.setTimeout(() => {
    el.copy.textContent = T.copy;
  }, COPY_FEEDBACK_MS);
}

/** Copies the link or code, falling back to the copy command when the clipboard refuses. */
function onCopy() {
  const text = el.shareUrl.value;
  const fallback = () => {
    el.shareUrl.focus();
    el.shareUrl.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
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
  if (code === currentFragment()) connect();
  else window.location.hash = code;
}

/** Starts over in a fresh room. */
function onNewConversation() {
  endSession();
  window.location.hash = newInvitation();
  ensureRoom();
  el.expected.value = '';
  connect();
}

/** @param {Event} ev */
function onComposerSubmit(ev) {
  ev.preventDefault();
  const text = wellFormed(el.msg.value);
  if (text === '') return;
  // Refused here, with the text kept for shortening: the channel cannot carry it.
  const bytes = utf8(text).length;
  if (bytes > MAX_MESSAGE_BYTES) {
    setStatus(el.composerStatus, T.tooLargeBefore + bytes.toLocaleString('en') + T.tooLargeAfter, 'err');
    el.msg.focus();
    return;
  }
  setStatus(el.composerStatus, '');
  // The core reports a sent text before korvexSend returns; a text it dropped (the session had
  // just ended) stays in the field instead of vanishing.
  const before = sentCount;
  core('korvexSend', text);
  if (sentCount !== before) el.msg.value = '';
  el.msg.focus();
}

function onLeave() {
  resetRejoin(false);
  endSession();
  showView('lobby');
  setStatus(el.lobbyStatus, T.youLeft);
}

function onHashChange() {
  if (!ready) return;
  if (currentRoom() === connectingRoom) return;
  ensureRoom();
  endSession();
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
el.safetyCheck.addEventListener('click', onSafetyCheck);
onEnter(el.safetyInput, onSafetyCheck);
el.composer.addEventListener('submit', onComposerSubmit);
el.disconnect.addEventListener('click', onLeave);
// In the lobby, while the page rejoins by itself, Stop is the Leave of the dropped conversation.
el.rejoinStop.addEventListener('click', onLeave);
window.addEventListener('hashchange', onHashChange);
if (!bundleMode && typeof navigator.share === 'function') {
  el.share.hidden = false;
  el.copy.classList.add('secondary');
}

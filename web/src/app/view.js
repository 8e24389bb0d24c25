// Messenger page view: its elements, status lines, the three views, message bubbles and the peer banner.

/** How close to its end (in pixels) the message list counts as showing the newest message. */
const NEAR_END_PX = 32;

/** False while the person has scrolled up in the message list to read. */
let followNewest = true;

/** @param {string} id @returns {HTMLElement} */
function $(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error('missing element #' + id);
  return el;
}

const el = {
  localFp: $('local-fp'),
  unlock: $('unlock'),
  lobby: $('lobby'),
  chat: $('chat'),
  unlockTitle: $('unlock-title'),
  unlockHint: $('unlock-hint'),
  bioUnlock: $('bio-unlock'),
  bioOr: $('bio-or'),
  unlockForm: $('unlock-form'),
  pass: $('pass'),
  confirmRow: $('confirm-row'),
  pass2: $('pass2'),
  bioEnrolRow: $('bio-enrol-row'),
  bioEnrol: $('bio-enrol'),
  unlockBtn: $('unlock-btn'),
  unlockStatus: $('unlock-status'),
  shareHint: $('share-hint'),
  shareSteps: $('share-steps'),
  relayRow: $('relay-row'),
  relay: $('relay'),
  relayConnect: $('relay-connect'),
  shareUrl: $('share-url'),
  share: $('share'),
  copy: $('copy'),
  joinRow: $('join-row'),
  join: $('join'),
  joinBtn: $('join-btn'),
  lobbyStatus: $('lobby-status'),
  expected: $('expected'),
  reconnect: $('reconnect'),
  newConvo: $('new-convo'),
  peerFp: $('peer-fp'),
  safetyCode: $('safety-code'),
  safetyQr: $('safety-qr'),
  safetyInput: $('safety-input'),
  safetyCheck: $('safety-check'),
  safetyStatus: $('safety-status'),
  verifyNote: $('verify-note'),
  messages: $('messages'),
  composer: $('composer'),
  msg: $('msg'),
  disconnect: $('disconnect'),
  composerStatus: $('composer-status'),
  rejoinStatus: $('rejoin-status'),
  rejoinText: $('rejoin-text'),
  rejoinStop: $('rejoin-stop'),
  shareQr: $('share-qr'),
  newMessages: $('new-messages'),
  notify: $('notify'),
  notifyTextRow: $('notify-text-row'),
  notifyText: $('notify-text'),
};

/**
 * Shows a status line's text; kind "err" paints it in the warning colour.
 * @param {HTMLElement} line
 * @param {string} text
 * @param {string} [kind] "" (plain) or "err"
 */
function setStatus(line, text, kind) {
  line.textContent = text;
  if (kind) line.dataset.kind = kind;
  else delete line.dataset.kind;
}

/** @param {'unlock'|'lobby'|'chat'} name */
function showView(name) {
  el.unlock.hidden = name !== 'unlock';
  el.lobby.hidden = name !== 'lobby';
  el.chat.hidden = name !== 'chat';
}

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
  // The time stays out of the text: style.css draws it, and screen readers hear only the message.
  const now = new Date();
  bubble.dataset.time = now.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  bubble.title = now.toLocaleString([], { dateStyle: 'full', timeStyle: 'medium' });
  el.messages.appendChild(bubble);
  // Someone reading further up keeps their place; only the peer's messages wait behind the pill.
  if (followNewest || kind !== 'in') scrollToNewest();
  else el.newMessages.hidden = false;
}

/**
 * Removes the system note with this text from the notes since the newest message, if it is there.
 * @param {string} text
 */
function removeRecentNote(text) {
  for (let b = el.messages.lastElementChild; b && b.dataset.kind === 'sys'; b = b.previousElementSibling) {
    if (b.textContent === text) {
      b.remove();
      return;
    }
  }
}

/** Shows the newest message and hides the "new messages" pill. */
function scrollToNewest() {
  el.messages.scrollTop = el.messages.scrollHeight;
  el.newMessages.hidden = true;
  followNewest = true;
}

/** Empties the message list (a new conversation). */
function clearMessages() {
  el.messages.replaceChildren();
  el.newMessages.hidden = true;
  followNewest = true;
}

el.newMessages.addEventListener('click', () => {
  scrollToNewest();
  // The pill is gone; the list it pointed at takes the focus.
  el.messages.focus();
});
el.messages.addEventListener('scroll', () => {
  const list = el.messages;
  // A hidden list (the lobby) reports no size; its place is kept for when it shows again.
  if (list.clientHeight === 0) return;
  followNewest = list.scrollHeight - list.scrollTop - list.clientHeight <= NEAR_END_PX;
  if (followNewest) el.newMessages.hidden = true;
});

/**
 * Shows the peer's fingerprint and how far it is trusted.
 * @param {string} fingerprint
 * @param {string} trust "verified" or "tofu"
 * @param {string} [level] what this browser learnt beyond the pin: "link", "person" or ""
 */
function showPeer(fingerprint, trust, level) {
  el.peerFp.textContent = fingerprint;
  // A fingerprint entered for this join is the most specific thing to say about it.
  if (trust === 'verified') {
    el.verifyNote.dataset.kind = 'verified';
    el.verifyNote.textContent = T.verified;
    return;
  }
  if (level === 'person' || level === 'link') {
    el.verifyNote.dataset.kind = 'verified';
    el.verifyNote.textContent = level === 'person' ? T.verifiedPerson : T.verifiedLink;
    return;
  }
  el.verifyNote.dataset.kind = 'tofu';
  const em = document.createElement('em');
  em.textContent = T.tofuEmphasis;
  el.verifyNote.replaceChildren(document.createTextNode(T.tofuBefore), em, document.createTextNode(T.tofuAfter));
}

/** @param {string} code the conversation's safety code, eight groups of five digits */
function showSafetyCode(code) {
  el.safetyCode.textContent = code;
  // The digits alone: what a scanner hands the other page to compare.
  drawQr(el.safetyQr, code.replace(/[^0-9]/g, ''), T.qrSafety);
  setStatus(el.safetyStatus, '');
}

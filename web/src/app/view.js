// Messenger page view: its elements, status lines, the three views, message bubbles and the peer banner.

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

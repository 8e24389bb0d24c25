// Messenger page: invitations this browser made, how far each room's peer is trusted, and the safety code.

const STORE_INVITES = 'korvex.invites';
const STORE_TRUST = 'korvex.trust';
// An invitation link proves its joiner for a day: long enough for a link sent by mail or a
// message to be opened, short enough that a link left in an old chat or a backup proves no one.
const INVITE_TTL_MS = 24 * 60 * 60 * 1000;
// An invitation fragment: the room, then the inviter's commitment and the one-time secret.
const INVITE_SHAPE = /^(.+)~[A-Za-z0-9_-]{22}~[A-Za-z0-9_-]{22}$/;

/**
 * @param {string} key
 * @returns {Record<string, any>} the stored map, or an empty one
 */
function loadMap(key) {
  try {
    const v = JSON.parse(storeGet(key) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

/** @param {string} key @param {Record<string, any>} map */
function saveMap(key, map) {
  try {
    storeSet(key, JSON.stringify(map));
  } catch (e) {
    /* storage refused: the state holds for this page only */
  }
}

/** @param {string} fragment @returns {string} the room a link's fragment names */
function roomOfFragment(fragment) {
  const m = INVITE_SHAPE.exec(fragment);
  return m ? m[1] : fragment;
}

/** @returns {Record<string, {fragment: string, created: number, spent: string}>} live invitations by room */
function liveInvitations() {
  const all = loadMap(STORE_INVITES);
  const now = Date.now();
  let dropped = false;
  for (const room of Object.keys(all)) {
    const inv = all[room];
    if (!inv || typeof inv.created !== 'number' || now - inv.created > INVITE_TTL_MS || inv.created > now) {
      delete all[room];
      dropped = true;
    }
  }
  if (dropped) saveMap(STORE_INVITES, all);
  return all;
}

/**
 * A fresh invitation to a new room from this identity, kept so a reload still knows it made it.
 * @returns {string} the fragment of its link, or a plain room code when the core cannot make one
 */
function newInvitation() {
  const room = newCode();
  const res = core('korvexNewInvitation', room);
  if (!res || typeof res.fragment !== 'string') return room;
  const all = liveInvitations();
  all[room] = { fragment: res.fragment, created: Date.now(), spent: '' };
  saveMap(STORE_INVITES, all);
  return res.fragment;
}

/**
 * Which side of an invitation this browser is for a fragment: the inviter while its own
 * invitation is live and unproved, "none" once proved (the room's pin then carries the trust),
 * otherwise the joiner, who checks the link's inviter.
 * @param {string} fragment
 * @returns {'inviter'|'joiner'|'none'}
 */
function invitationSide(fragment) {
  if (!INVITE_SHAPE.test(fragment)) return 'none';
  const mine = liveInvitations()[roomOfFragment(fragment)];
  if (!mine || mine.fragment !== fragment) return 'joiner';
  return mine.spent ? 'none' : 'inviter';
}

/** The joiner proved the link: its secret proves no one else. @param {string} room @param {string} fp */
function spendInvitation(room, fp) {
  const all = liveInvitations();
  if (all[room]) {
    all[room].spent = fp;
    saveMap(STORE_INVITES, all);
  }
}

/**
 * How far the peer of a room is trusted beyond its pin: "link" or "person", kept with the
 * fingerprint it was earned by, so a changed identity never inherits it.
 * @param {string} room
 * @param {string} fp
 * @returns {string} "link", "person" or ""
 */
function trustLevel(room, fp) {
  const t = loadMap(STORE_TRUST)[room];
  return t && t.fp === fp ? String(t.level) : '';
}

/** @param {string} room @param {string} fp @param {'link'|'person'} level */
function setTrustLevel(room, fp, level) {
  const all = loadMap(STORE_TRUST);
  const had = all[room];
  // In person outranks a link; neither is ever lowered by the other.
  if (had && had.fp === fp && had.level === 'person') return;
  all[room] = { fp, level };
  saveMap(STORE_TRUST, all);
}

/**
 * @param {string} typed what the person typed or scanned
 * @param {string} code this conversation's safety code
 * @returns {boolean} whether they are the same digits
 */
function safetyCodesMatch(typed, code) {
  const digits = (s) => String(s).replace(/[^0-9]/g, '');
  const a = digits(typed);
  return a.length === 40 && a === digits(code);
}

// Values the tests take from the sources that define them, so that a change there reaches every
// test at once: the content policy the relay sends with its pages (relay/static_handler.h) and
// the shape of the conversation codes the page makes (web/src/app/link.js).
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from '../../lib/paths.mjs';

/** Reads a source file and the first match of a pattern in it; a missing match names the file. */
function take(rel, pattern) {
  const text = fs.readFileSync(path.join(repoRoot, rel), 'utf8');
  const m = text.match(pattern);
  if (!m) throw new Error(`${rel} no longer matches ${pattern}: update tests/browser/lib/sources.mjs`);
  return m;
}

/** The C++ string literals of a source excerpt, joined as the compiler joins adjacent ones. */
function joinLiterals(excerpt) {
  return [...excerpt.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join('');
}

/** The Content-Security-Policy of every page and script the relay serves (kSecurityHeaders). */
export const relayPolicy = joinLiterals(
  take('relay/static_handler.h', /\{"Content-Security-Policy",((?:\s*"(?:[^"\\]|\\.)*")+)\s*\}/)[1]
);

const roomAlphabet = take('web/src/app/link.js', /const ROOM_ALPHABET = '([^']+)';/)[1];
const roomLength = Number(take('web/src/app/link.js', /const ROOM_LENGTH = (\d+);/)[1]);

/** A conversation code the page makes: ROOM_LENGTH characters of ROOM_ALPHABET. */
export const ROOM_CODE = new RegExp(`^[${roomAlphabet}]{${roomLength}}$`);

/** A new conversation's link fragment: the room code, the inviter's commitment and the one-time secret. */
export const INVITE_FRAGMENT = new RegExp(`^[${roomAlphabet}]{${roomLength}}~[A-Za-z0-9_-]{22}~[A-Za-z0-9_-]{22}$`);

/**
 * The room an invitation link (or its fragment) names.
 * @param {string} linkOrFragment
 */
export function roomOf(linkOrFragment) {
  return linkOrFragment.slice(linkOrFragment.indexOf('#') + 1).split('~')[0];
}

// Landing page: forwards old room links to the messenger and fills in the relay download checksums.
'use strict';

/** Old conversation links put the room in the fragment of the site root. */
const ROOM_FRAGMENT = /^[A-Za-z0-9-]{6,}$/;
/** One line of sha256sum output, text (two spaces) or binary ("*") mode. */
const SUM_LINE = /^([0-9a-f]{64}) [ *](\S+)$/;

/**
 * Sends a visitor who arrived with a room in the fragment on to the messenger,
 * replacing this history entry so Back does not return here.
 */
function forwardRoomLink() {
  const fragment = window.location.hash.replace(/^#/, '');
  if (fragment === '' || document.getElementById(fragment) !== null) return;
  if (!ROOM_FRAGMENT.test(fragment)) return;
  window.location.replace('app#' + fragment);
}

/**
 * Maps file names to digests from a checksum list.
 * @param {string} text
 * @returns {Map<string, string>}
 */
function parseSums(text) {
  const sums = new Map();
  for (const line of text.split('\n')) {
    const m = SUM_LINE.exec(line.replace(/\r$/, ''));
    if (m) sums.set(m[2], m[1]);
  }
  return sums;
}

/** Shows the build-from-source note instead of the download list. */
function showBuildNote() {
  const hosted = document.getElementById('dl-hosted');
  const missing = document.getElementById('dl-missing');
  if (hosted) hosted.classList.add('hidden');
  if (missing) missing.classList.remove('hidden');
}

/** Fills each download row's checksum slot from dl/SHA256SUMS.txt. */
async function fillChecksums() {
  const list = document.getElementById('dl-list');
  if (!list) return;
  try {
    const response = await fetch('dl/SHA256SUMS.txt', { cache: 'no-store' });
    if (!response.ok) throw new Error('checksum list: status ' + response.status);
    const sums = parseSums(await response.text());
    for (const row of list.querySelectorAll('[data-file]')) {
      const digest = sums.get(row.getAttribute('data-file'));
      const slot = row.querySelector('.dl-sha');
      if (!digest || !slot) continue;
      slot.textContent = 'sha-256 ' + digest.slice(0, 8) + '…';
      slot.title = digest;
    }
  } catch (_err) {
    showBuildNote();
  }
}

forwardRoomLink();
fillChecksums();

// Messenger page: every user-visible text, written once, and the unlock screen's texts per vault mode.

const T = Object.freeze({
  loadingCore: 'Loading secure core…',
  loadFailed: 'Failed to load secure core (integrity check or network): ',
  locked: 'locked',
  settingUp: 'Setting up…',
  connecting: 'Connecting…',
  connectingRelay: 'Connecting to relay…',
  waiting: 'Waiting for your peer to open your link… keep this page open.',
  pairedPrefix: 'Peer joined — securing the channel (you are the ',
  pairedSuffix: ')…',
  secured: 'Secure channel established.',
  disconnected: 'Disconnected',
  peerLeft: 'Your peer left. Share the link again to reconnect, or start a new conversation.',
  youLeft: 'You left. Share the link to reconnect, or start a new conversation.',
  genericError: 'error',
  relayPrefix: 'Relay: ',
  relayMissing: 'Enter a relay address above, then press Connect. Anyone can run one — it only ever sees ciphertext.',
  relayInvalid: 'not a valid relay address',
  relayScheme: 'use a ws(s):// or http(s):// address',
  bundleHint:
    'Send this conversation code to one person over a channel you already trust. ' +
    'They open their own copy of this app, point it at the same relay, and paste the code under “Join”.',
  copy: 'Copy',
  copied: 'Copied!',
  shareTitle: 'Quillmar',
  shareText: "Let's talk privately on Quillmar. Open this link and keep it open until we connect:",
  verifiedLink:
    '✓ Verified by your link — this is the person your invitation link went to (or came from). End-to-end encrypted.',
  verifiedPerson: '✓ Verified in person — you compared safety codes with this person. End-to-end encrypted.',
  linkNotShown:
    '⚠ This person has not shown your link. They may use an older app, or they may not be the person you sent it to. ' +
    'Compare safety codes (under “Verify in person”) before you say anything private.',
  identityChangedHelp:
    'What this means: the person in this room is not the one this browser met here before. It may be them on a new ' +
    'device or after a reset, or it may be someone in the middle. Do not go on until you have verified them again: ' +
    'ask for a new invitation link over another way you trust, or meet and compare safety codes.',
  safetyMismatch:
    'These codes differ: this is not the person you compared with, or someone is in the middle. Do not trust this conversation.',
  safetyMatched: 'The codes match: marked as verified in person.',
  verified: "✓ Verified — this is the peer whose fingerprint you entered. You're end-to-end encrypted.",
  // The trust-on-first-use note, split around the emphasised word "own".
  tofuBefore:
    '🔒 Connected and end-to-end encrypted. Optional but recommended — make sure no one is secretly in the middle: the code above should match your peer’s ',
  tofuEmphasis: 'own',
  tofuAfter:
    ' fingerprint (the “Your fingerprint” code at the top of their screen), and yours (top right) should match what they see. Read the codes to each other on a call or in person. You’re encrypted either way — this just proves who is on the other end.',

  insecure:
    'This page needs a secure context to protect your key. ' +
    'Serve it over HTTPS or localhost, or open the downloaded offline app file directly.',
  enterPass: 'Enter a passphrase.',
  unlocking: 'Unlocking…',
  wrongPass: 'Wrong passphrase.',
  corrupt: 'Corrupt identity: ',
  mismatch: 'Passphrases do not match.',
  tooShort: 'Use at least 8 characters.',
  encrypting: 'Encrypting…',
  corruptLegacy: 'Corrupt legacy identity: ',
  createFailed: 'Could not create identity: ',
  enabling: 'Enabling biometric unlock…',
  enrolFailedLog: 'biometric enrolment failed:',
  errorPrefix: 'Error: ',
  bioWaitPrefix: 'Waiting for ',
  bioWaitSuffix: '…',
  bioFallback: "Biometric unlock didn't work — enter your passphrase.",
  bioFailed: 'Biometric unlock failed: ',
  bioUnlockPrefix: 'Unlock with ',
  noPrfResult: 'this device did not return a biometric key secret (PRF)',
  noPrfSupport: 'no PRF support on this device',

  rejoining: 'Reconnecting…',
  rejoinInPrefix: 'Reconnecting in ',
  rejoinInSuffix: ' s…',
  rejoinOffline: 'Reconnecting when the network is back…',
  rejoinHidden: 'Reconnecting when you return to this tab…',
  rejoinAttemptPrefix: ' (attempt ',
  rejoinAttemptSuffix: ')',
  notifyOff: 'Notify me',
  notifyOn: 'Notifications on',
  notifyBlocked: 'Notifications blocked',
  notifyTitle: 'New message',
  qrLink: 'QR code of your conversation link: scan it with a phone camera to open the conversation there.',
  qrCode: 'QR code of your conversation code.',
  qrSafety: 'QR code of your safety code with this person: they can scan it to compare.',
  tooLargeBefore: 'Not sent: this message is ',
  tooLargeAfter: ' bytes, over the 1,048,576-byte limit. Shorten it or split it.',
  droppedBefore: 'A message was not sent: it was ',
  pinNotSavedBefore:
    'This browser’s storage is full, so your peer’s identity was not saved for this room. ' +
    'The conversation is encrypted as usual, but next time this peer will be trusted afresh instead of checked. ' +
    'The storage holds the identities of ',
  pinNotSavedAfter:
    ' rooms now (about 3.2 kB each, so roughly 300 rooms per megabyte); free some space to keep the check.',
});

/** Texts of the unlock screen per vault mode. */
const MODES = Object.freeze({
  unlock: {
    title: 'Welcome back',
    hint: 'Enter your passphrase to unlock Quillmar on this device.',
    button: 'Unlock',
    autocomplete: 'current-password',
  },
  migrate: {
    title: 'Protect this device',
    hint: "Set a passphrase to lock Quillmar on this device — like a PIN. It stays on your device and can't be reset, so pick something you'll remember.",
    button: 'Protect & continue',
    autocomplete: 'new-password',
  },
  setup: {
    title: 'Set up this device',
    hint: "Set a passphrase to lock Quillmar on this device — like a PIN, so only you can open it here. It never leaves your device and can't be reset, so pick something you'll remember.",
    button: 'Get started',
    autocomplete: 'new-password',
  },
});

// Messenger page: the unread count in the title while the page is hidden, and opt-in desktop notifications.

/** "on" once the person turned notifications on with the button (the browser's permission is separate). */
const STORE_NOTIFY = 'korvex.notify';
/** "on" when notifications carry the message text; otherwise they only say that one arrived. */
const STORE_NOTIFY_TEXT = 'korvex.notify.text';
/** One notification stands for all unread messages instead of a pile of them. */
const NOTIFY_TAG = 'quillmar-message';
/** Longer texts are cut: a notification is a glance, the conversation is in the page. */
const NOTIFY_TEXT_MAX = 160;

const baseTitle = document.title;
let unread = 0;

/** @returns {boolean} whether this browser can show desktop notifications at all */
function notificationsSupported() {
  return typeof window.Notification === 'function';
}

/** @returns {boolean} whether notifications are on and the browser allows them */
function notificationsOn() {
  return notificationsSupported() && storeGet(STORE_NOTIFY) === 'on' && Notification.permission === 'granted';
}

/** Shows the button and the text setting as they stand. */
function refreshNotifyControls() {
  el.notify.hidden = !notificationsSupported();
  if (el.notify.hidden) {
    el.notifyTextRow.hidden = true;
    return;
  }
  const on = notificationsOn();
  el.notify.textContent = on ? T.notifyOn : Notification.permission === 'denied' ? T.notifyBlocked : T.notifyOff;
  el.notify.setAttribute('aria-pressed', on ? 'true' : 'false');
  el.notifyTextRow.hidden = !on;
  el.notifyText.checked = storeGet(STORE_NOTIFY_TEXT) === 'on';
}

/** The button: turns notifications off, or asks the browser (only now) and turns them on. */
async function onNotifyClick() {
  if (notificationsOn()) {
    try {
      storeSet(STORE_NOTIFY, 'off');
    } catch (e) {
      /* storage refused: off for this page only */
    }
    refreshNotifyControls();
    return;
  }
  let permission = Notification.permission;
  try {
    if (permission !== 'granted') permission = await Notification.requestPermission();
  } catch (e) {
    permission = 'denied';
  }
  if (permission === 'granted') {
    try {
      storeSet(STORE_NOTIFY, 'on');
    } catch (e) {
      /* storage refused */
    }
  }
  refreshNotifyControls();
}

/**
 * Shows one desktop notification; through the service worker when one controls the page (the only
 * way an installed app on a phone may show one), else from the page.
 * @param {string} text the message, shown only when the person chose so
 */
function showNotification(text) {
  const options = { tag: NOTIFY_TAG, renotify: true };
  if (storeGet(STORE_NOTIFY_TEXT) === 'on') {
    options.body = text.length > NOTIFY_TEXT_MAX ? text.slice(0, NOTIFY_TEXT_MAX) + '…' : text;
  }
  if (!bundleMode) options.icon = 'icon-192.png';
  const fromPage = () => {
    try {
      const n = new Notification(T.notifyTitle, options);
      n.onclick = () => {
        window.focus();
        n.close();
      };
    } catch (e) {
      // Some browsers allow notifications only through a service worker; then there is none.
    }
  };
  if (navigator.serviceWorker && navigator.serviceWorker.controller) {
    navigator.serviceWorker.ready.then((reg) => reg.showNotification(T.notifyTitle, options)).catch(fromPage);
  } else {
    fromPage();
  }
}

/**
 * A message from the peer arrived: counted in the title, and notified, while the page is hidden.
 * @param {string} text
 */
function noteIncoming(text) {
  if (document.visibilityState !== 'hidden') return;
  unread += 1;
  document.title = '(' + unread + ') ' + baseTitle;
  if (notificationsOn()) showNotification(text);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') return;
  // The permission may have been changed in the browser's settings meanwhile.
  refreshNotifyControls();
  if (unread === 0) return;
  unread = 0;
  document.title = baseTitle;
});
el.notify.addEventListener('click', onNotifyClick);
el.notifyText.addEventListener('change', () => {
  try {
    storeSet(STORE_NOTIFY_TEXT, el.notifyText.checked ? 'on' : 'off');
  } catch (e) {
    /* storage refused */
  }
});
refreshNotifyControls();

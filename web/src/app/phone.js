// Messenger page on phones: the composer and the newest message stay above the on-screen keyboard.

/**
 * Where the keyboard covers the page instead of resizing it, the chat view is pinned over the part
 * of the screen that is still visible (the visual viewport): the composer at its foot, the message
 * list filling the rest with its newest message in view.
 */
function fitKeyboard() {
  const vv = window.visualViewport;
  // Zoomed in, the visual viewport is small because of the zoom, not because of a keyboard.
  const covered = vv.scale > 1 ? 0 : Math.round(window.innerHeight - vv.height - vv.offsetTop);
  const pinned = covered > 0 && !el.chat.hidden;
  const root = document.documentElement.style;
  if (pinned) {
    root.setProperty('--vv-top', Math.round(vv.offsetTop) + 'px');
    root.setProperty('--vv-height', Math.round(vv.height) + 'px');
  }
  el.chat.classList.toggle('keyboard', pinned);
  if (followNewest) scrollToNewest();
}

if (window.visualViewport) {
  window.visualViewport.addEventListener('resize', fitKeyboard);
  window.visualViewport.addEventListener('scroll', fitKeyboard);
}

// Messenger page: the share link as a QR code (an inline SVG), drawn with the bundled qrcode-generator.

const SVG_NS = 'http://www.w3.org/2000/svg';
/** Modules of light margin around the code: the quiet zone that scanners need. */
const QR_QUIET = 4;
/** Medium error correction: room for a smudged or glossy screen, and a link still fits a small code. */
const QR_LEVEL = 'M';

// The link can hold any character a fragment can; the library's default would keep only the low byte.
qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];

/**
 * The SVG path of the dark modules, one subpath per horizontal run, offset by the quiet zone.
 * @param {{getModuleCount: () => number, isDark: (r: number, c: number) => boolean}} qr
 * @returns {string}
 */
function qrPath(qr) {
  const n = qr.getModuleCount();
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!qr.isDark(r, c)) continue;
      let run = 1;
      while (c + run < n && qr.isDark(r, c + run)) run++;
      d += 'M' + (c + QR_QUIET) + ' ' + (r + QR_QUIET) + 'h' + run + 'v1h-' + run + 'z';
      c += run - 1;
    }
  }
  return d;
}

/**
 * Draws `text` as a QR code into an SVG element; hides the element when the text is too long.
 * @param {SVGElement} svg
 * @param {string} text
 * @param {string} label what the code holds, for screen readers
 */
function drawQr(svg, text, label) {
  const qr = qrcode(0, QR_LEVEL);
  qr.addData(text, 'Byte');
  try {
    qr.make();
  } catch (e) {
    // Longer than the largest code holds (a pasted room of thousands of characters): no code.
    // An SVG element has no "hidden" property of its own: the attribute it is.
    svg.setAttribute('hidden', '');
    svg.replaceChildren();
    return;
  }
  const size = qr.getModuleCount() + 2 * QR_QUIET;
  svg.setAttribute('viewBox', '0 0 ' + size + ' ' + size);
  svg.setAttribute('aria-label', label);
  const title = document.createElementNS(SVG_NS, 'title');
  title.textContent = label;
  const ground = document.createElementNS(SVG_NS, 'rect');
  ground.setAttribute('class', 'qr-ground');
  ground.setAttribute('width', String(size));
  ground.setAttribute('height', String(size));
  const modules = document.createElementNS(SVG_NS, 'path');
  modules.setAttribute('class', 'qr-modules');
  modules.setAttribute('d', qrPath(qr));
  svg.replaceChildren(title, ground, modules);
  svg.removeAttribute('hidden');
}

/**
 * Redraws `share-qr` for the text in `share-url`: the link, or in the bundle the bare code.
 * @param {string} text
 */
function drawShareQr(text) {
  drawQr(el.shareQr, text, bundleMode ? T.qrCode : T.qrLink);
}

#!/usr/bin/env bash
# Renders the brand images in web/src from the vector sources beside this script.
# The PNGs are committed; rerun this after changing an SVG (needs rsvg-convert from
# Debian's librsvg2-bin, and optipng when present to shrink the files losslessly).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../../web/src
render() { # svg, width, height, output
  rsvg-convert --width "$2" --height "$3" --format png --output "$out/$4" "$here/$1"
  if command -v optipng >/dev/null; then optipng -quiet -o2 -strip all "$out/$4"; fi
}
render logo.svg 1024 1024 quillmar_logo.png
render mark.svg 536 512 quillmar_mark.png
render icon.svg 192 192 icon-192.png
render icon.svg 512 512 icon-512.png
render icon-maskable.svg 512 512 icon-maskable-512.png
render icon.svg 180 180 apple-touch-icon.png

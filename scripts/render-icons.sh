#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from its SVG. The PNGs are
# committed, so a build needs no renderer; run this after changing the SVG
# (needs rsvg-convert, Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" tarnwick-agent.svg -o "tarnwick-agent-$size.png"
done
# The Windows icon (resource of the .exe) holds the same sizes; needs
# ImageMagick's convert.
convert tarnwick-agent-{16,32,48,64,128,256}.png tarnwick-agent.ico

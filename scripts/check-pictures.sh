#!/usr/bin/env bash
# CI: the README's picture scripts and scripts/check-desktop.sh (which saves two
# pictures), each driving the program under Xvfb and checking what it sees on
# the way, with their pictures made in a scratch folder (TARNWICK_SHOTS), so
# the clone stays as it was; run by hand, the scripts remake docs/. Then every
# picture made must be one docs/ tracks, of the same size, and every tracked
# picture must have been made by one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
export TARNWICK_SHOTS=$shots
for script in check-desktop screenshot-main screenshot-connection screenshot-trust screenshot-history walkthrough; do
  start=$SECONDS
  bash "scripts/$script.sh"
  echo "::: scripts/$script.sh took $((SECONDS - start)) s"
done

status=0
for made in "$shots"/*.png; do
  name=$(basename "$made")
  if [ ! -f "docs/$name" ]; then
    echo "check-pictures: $name is made but docs/ has no such picture" >&2
    status=1
    continue
  fi
  now=$(identify -format '%wx%h' "$made")
  tracked=$(identify -format '%wx%h' "docs/$name")
  if [ "$now" != "$tracked" ]; then
    echo "check-pictures: $name comes out $now, docs/$name is $tracked; remake it with its script" >&2
    status=1
  fi
done
for tracked in docs/*.png; do
  if [ ! -f "$shots/$(basename "$tracked")" ]; then
    echo "check-pictures: no script remade $tracked" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-pictures: $(ls "$shots" | wc -l) pictures made, each the size of its docs/ copy"
exit "$status"

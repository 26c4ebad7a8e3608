#!/usr/bin/env bash
# Extracting a signed .p2.l2 of about 75 MB of files (a jlink runtime image)
# as the launcher does it - copy of the top-level entry, lzma32, signature
# check, extraction - against `xz --format=lzma -dc X.tar.lzma | tar -x` of
# the same payload. Runs alternate; medians of EXTRACT_BENCH_RUNS (default 7).
# Also reports the peak memory (maximum resident set size) of the driver,
# which runs the extraction in-process like the launcher (lzma32 included,
# as its child).
#
# The payload, its tar.lzma and the signed archive are built once into
# $EXTRACT_BENCH_CACHE (default /tmp/ravel-bench-extract); compressing takes
# about a minute each.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
: "${RAVEL_BUILD:?run through scripts/bench}"
driver="$RAVEL_BUILD/bin/bench-extract"
lzma32="$RAVEL_BUILD/bin/lzma32"
cache_and_runs EXTRACT extract 7

if [ ! -d "$cache/payload" ]; then
  jlink_image "$cache/payload.tmp"
  mv "$cache/payload.tmp" "$cache/payload"
fi
tar_lzma_once "$cache/payload" "$cache/payload"
if [ ! -f "$cache/payload.p2.l2" ] || [ ! -f "$cache/public.hex" ]; then
  "$driver" pack "$cache/payload" "$cache/payload.p2.l2.tmp" "$cache/key.der" "$cache/public.hex"
  mv "$cache/payload.p2.l2.tmp" "$cache/payload.p2.l2"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" tail "$cache/payload.p2.l2" "$work/tail.bin"

ours() {
  rm -rf "$work/ours"; mkdir "$work/ours"
  "$driver" run "$lzma32" "$work/tail.bin" "$work/ours" "$cache/public.hex" > "$work/ours.log"
}
ref() {
  rm -rf "$work/ref"; mkdir "$work/ref"
  xz --format=lzma -dc "$cache/payload.tar.lzma" | tar -x -C "$work/ref"
}

ours; ref  # warm the page cache
time_alternately "$runs" "$work"
diff -r "$cache/payload" "$work/ours" >/dev/null || { echo "extracted tree differs from the payload" >&2; exit 1; }
diff -r "$cache/payload" "$work/ref" >/dev/null || { echo "tar tree differs from the payload" >&2; exit 1; }
grep -q "Archive signature verified" "$work/ours.log"

peak=$( { /usr/bin/time -v "$driver" run "$lzma32" "$work/tail.bin" "$work/ours" "$cache/public.hex" > /dev/null ; } 2>&1 | peak_kb)
refPeak=$( { /usr/bin/time -v sh -c "xz --format=lzma -dc '$cache/payload.tar.lzma' | tar -x -C '$work/ref'" ; } 2>&1 | peak_kb)

echo "payload $(du -sb "$cache/payload" | cut -f1) bytes in $(find "$cache/payload" -type f | wc -l) files;" \
  "p2.l2 $(stat -c %s "$cache/payload.p2.l2") bytes, tar.lzma $(stat -c %s "$cache/payload.tar.lzma") bytes"
echo "ours (entry copy, lzma32, verify, extract): median ${oursMs} ms of $runs, peak ${peak} KB"
echo "xz -dc | tar -x:                            median ${refMs} ms of $runs, peak ${refPeak} KB"
awk -v a="$oursMs" -v b="$refMs" 'BEGIN { printf "extract ratio %.2f\n", a / b }'

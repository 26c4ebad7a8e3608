#!/usr/bin/env bash
# downloadFile (the launcher's downloader: libcurl on a worker thread, with
# its text bar and the splash hook) against `curl -s -o` of the same URL: a
# 200 MB file of random bytes from a loopback server (sendfile), written to
# a file in the same folder. Runs alternate; medians of DOWNLOAD_BENCH_RUNS
# (default 9). The bar goes to /dev/null, as curl's silent mode prints none.
#
# The file is made once into $DOWNLOAD_BENCH_CACHE (default
# /tmp/ravel-bench-download).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
: "${RAVEL_BUILD:?run through scripts/bench}"
cache_and_runs DOWNLOAD download 9
size_mb=${DOWNLOAD_BENCH_MB:-200}
if [ "$(stat -c %s "$cache/payload.bin" 2>/dev/null || echo 0)" -ne $(( size_mb * 1024 * 1024 )) ]; then
  head -c "$(( size_mb * 1024 * 1024 ))" /dev/urandom > "$cache/payload.tmp"
  mv "$cache/payload.tmp" "$cache/payload.bin"
fi

work=$(mktemp -d)
mkfifo "$work/in"
"$RAVEL_BUILD/bin/bench-download" serve "$cache" < "$work/in" > "$work/port" &
server=$!
exec 3> "$work/in"  # the server runs until this closes
trap 'exec 3>&-; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/payload.bin"

ours() { "$RAVEL_BUILD/bin/bench-download" fetch "$url" "$work/ours.bin" > /dev/null; }
ref() { curl -s -o "$work/ref.bin" "$url"; }

ours; ref  # warm the page cache and check both fetch the whole file
cmp -s "$work/ours.bin" "$cache/payload.bin" || { echo "downloadFile fetched something else" >&2; exit 1; }
cmp -s "$work/ref.bin" "$cache/payload.bin" || { echo "curl fetched something else" >&2; exit 1; }
: > "$work/t-ours"; : > "$work/t-ref"
for _ in $(seq "$runs"); do
  rm -f "$work/ours.bin" "$work/ref.bin"
  ns ours >> "$work/t-ours"
  rm -f "$work/ours.bin" "$work/ref.bin"
  ns ref >> "$work/t-ref"
done
oursMs=$(median_ms "$work/t-ours")
refMs=$(median_ms "$work/t-ref")
echo "payload: ${size_mb} MB of random bytes from 127.0.0.1"
echo "downloadFile:     median ${oursMs} ms of $runs ($(awk -v m="$oursMs" -v s="$size_mb" 'BEGIN { printf "%.0f", s / (m / 1000) }') MB/s)"
echo "curl -s -o:       median ${refMs} ms of $runs ($(awk -v m="$refMs" -v s="$size_mb" 'BEGIN { printf "%.0f", s / (m / 1000) }') MB/s)"
awk -v a="$oursMs" -v b="$refMs" 'BEGIN { printf "download ratio %.2f\n", a / b }'

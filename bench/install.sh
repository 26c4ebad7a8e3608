#!/usr/bin/env bash
# The first install of an offline package - the launcher from its start until
# it has spawned the updater's JVM - against `xz --format=lzma -dc | tar -x`
# of the same three payloads (updater, runtime, application). The runtime's
# java is a stand-in that returns at once, for "-Xshare:dump" and for the
# launch, so the figure is what the launcher itself does; the real
# "-Xshare:dump" of the runtime is timed on its own. Runs alternate; medians
# of INSTALL_BENCH_RUNS (default 7). Also reports the launcher's peak memory.
#
# Payloads and archives are built once into $INSTALL_BENCH_CACHE (default
# /tmp/ravel-bench-install). Each launcher run happens in a private mount
# namespace whose /etc/passwd points the home folder into a scratch folder.
set -euo pipefail
: "${RAVEL_BUILD:?run through scripts/bench}"
src=${RAVEL_SOURCE:-$(pwd)}
cache=${INSTALL_BENCH_CACHE:-/tmp/ravel-bench-install}
runs=${INSTALL_BENCH_RUNS:-7}
mkdir -p "$cache"

if [ ! -d "$cache/runtime" ]; then
  rm -rf "$cache/runtime.tmp"
  jlink --add-modules java.base,java.desktop,java.logging --output "$cache/runtime.tmp" \
    --strip-debug --no-header-files --no-man-pages
  # The real java is kept aside for timing "-Xshare:dump" alone.
  mv "$cache/runtime.tmp/bin/java" "$cache/runtime.tmp/bin/java.real"
  printf '#!/bin/sh\nexit 0\n' > "$cache/runtime.tmp/bin/java"
  chmod 755 "$cache/runtime.tmp/bin/java"
  cp "$RAVEL_BUILD/bin/test-unpack200" "$cache/runtime.tmp/bin/unpack200"
  mv "$cache/runtime.tmp" "$cache/runtime"
fi
if [ ! -d "$cache/updater" ]; then
  # The updater: a launch file and a few megabytes of class files.
  mkdir -p "$cache/updater.tmp/classes"
  "$RAVEL_BUILD/bin/bench-install" launchfile "$cache/updater.tmp/RavelkitLaunch"
  (cd "$cache/updater.tmp/classes" && jimage extract --dir . "$cache/runtime/lib/modules" \
    && find . -type f ! -path './java.logging/*' -delete && find . -type d -empty -delete)
  mv "$cache/updater.tmp" "$cache/updater"
fi
if [ ! -d "$cache/app" ]; then
  # The application: the runtime's native libraries and legal texts.
  mkdir -p "$cache/app.tmp"
  cp -r "$cache/runtime/lib" "$cache/app.tmp/lib" && rm -f "$cache/app.tmp/lib/modules"
  cp -r "$cache/runtime/legal" "$cache/app.tmp/legal"
  mv "$cache/app.tmp" "$cache/app"
fi
cp "$RAVEL_BUILD/bin/lzma32" "$cache/lzma32"
cp "$src/docs/splash-picture.png" "$cache/nativesplash.png"
for part in updater runtime app; do
  if [ ! -f "$cache/$part.tar.lzma" ]; then
    tar -C "$cache/$part" -cf - . | xz --format=lzma -6 -c > "$cache/$part.tar.lzma.tmp"
    mv "$cache/$part.tar.lzma.tmp" "$cache/$part.tar.lzma"
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$RAVEL_BUILD/bin/bench-install" pack "$RAVEL_BUILD/bin/ravelkit-launcher" "$cache" "$work/package.bin"
mkdir -p "$work/home"
echo "root:x:0:0:root:$work/home:/bin/sh" > "$work/passwd"
userns=()
[ "$(id -u)" -eq 0 ] || userns=(-r)

ours() {
  rm -rf "$work/home/.Ravelkit"
  RAVEL_PASSWD="$work/passwd" DISPLAY= unshare "${userns[@]}" -m --propagation private /bin/sh -c \
    'mount --bind "$RAVEL_PASSWD" /etc/passwd && exec "$@"' sh "$@" "$work/package.bin" > "$work/ours.log"
}
ref() {
  rm -rf "$work/ref"; mkdir -p "$work/ref/updater" "$work/ref/runtime" "$work/ref/app"
  for part in updater runtime app; do
    xz --format=lzma -dc "$cache/$part.tar.lzma" | tar -x -C "$work/ref/$part"
  done
}
ns() { local s e; s=$(date +%s%N); "$@"; e=$(date +%s%N); echo $(( e - s )); }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

ours; ref  # warm the page cache
master="$work/home/.Ravelkit/Ravelkit-Foo"
grep -q "Attempting spawn launch" "$work/ours.log" || { echo "the launcher did not launch" >&2; exit 1; }
[ "$(grep -c "Archive signature verified" "$work/ours.log")" -eq 3 ] || { echo "not three verified archives" >&2; exit 1; }
diff -r "$cache/app" "$master/Ravelkit-Foo-00000000003-complete" -x Ravelkit-Foo-version.txt >/dev/null \
  || { echo "installed application differs from its payload" >&2; exit 1; }
: > "$work/t-ours"; : > "$work/t-ref"
for _ in $(seq "$runs"); do
  ns ours >> "$work/t-ours"
  ns ref >> "$work/t-ref"
done
oursMs=$(median < "$work/t-ours" | awk '{ printf "%.0f", $1 / 1e6 }')
refMs=$(median < "$work/t-ref" | awk '{ printf "%.0f", $1 / 1e6 }')
peak=$( { ours /usr/bin/time -v ; } 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }')
[ -n "$peak" ] || peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/ours.log")

# The real "-Xshare:dump" of the installed runtime, on its own.
rt="$master/Ravelkit-jre-00000000017-complete"
cp "$cache/runtime/bin/java.real" "$rt/bin/java.real"
dumpMs=$( { s=$(date +%s%N); "$rt/bin/java.real" -Xshare:dump > /dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); } )

for part in updater runtime app; do
  echo "$part: $(du -sb "$cache/$part" | cut -f1) bytes in $(find "$cache/$part" -type f | wc -l) files;" \
    "p2.l2 $(stat -c %s "$cache/$part.p2.l2") bytes, tar.lzma $(stat -c %s "$cache/$part.tar.lzma") bytes"
done
echo "launcher install (3 archives, java a stand-in): median ${oursMs} ms of $runs, peak ${peak} KB"
echo "xz -dc | tar -x of the 3 payloads:              median ${refMs} ms of $runs"
echo "real -Xshare:dump of the installed runtime:     ${dumpMs} ms"
awk -v a="$oursMs" -v b="$refMs" 'BEGIN { printf "install ratio %.2f\n", a / b }'

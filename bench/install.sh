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
source "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
: "${RAVEL_BUILD:?run through scripts/bench}"
src=${RAVEL_SOURCE:-$(pwd)}
cache_and_runs INSTALL install 7

if [ ! -d "$cache/runtime" ]; then
  jlink_image "$cache/runtime.tmp"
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
  tar_lzma_once "$cache/$part" "$cache/$part"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$RAVEL_BUILD/bin/bench-install" pack "$RAVEL_BUILD/bin/ravelkit-launcher" "$cache" "$work/package.bin"
write_passwd "$work/passwd" "$work/home"

ours() {
  rm -rf "$work/home/.Ravelkit"
  DISPLAY= in_passwd_namespace "$work/passwd" "$@" "$work/package.bin" > "$work/ours.log"
}
ref() {
  rm -rf "$work/ref"; mkdir -p "$work/ref/updater" "$work/ref/runtime" "$work/ref/app"
  for part in updater runtime app; do
    xz --format=lzma -dc "$cache/$part.tar.lzma" | tar -x -C "$work/ref/$part"
  done
}

ours; ref  # warm the page cache
master="$work/home/.Ravelkit/Ravelkit-Foo"
grep -q "Attempting spawn launch" "$work/ours.log" || { echo "the launcher did not launch" >&2; exit 1; }
[ "$(grep -c "Archive signature verified" "$work/ours.log")" -eq 3 ] || { echo "not three verified archives" >&2; exit 1; }
diff -r "$cache/app" "$master/Ravelkit-Foo-00000000003-complete" -x Ravelkit-Foo-version.txt >/dev/null \
  || { echo "installed application differs from its payload" >&2; exit 1; }
time_alternately "$runs" "$work"
peak=$( { ours /usr/bin/time -v ; } 2>&1 >/dev/null | peak_kb)
[ -n "$peak" ] || peak=$(peak_kb "$work/ours.log")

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

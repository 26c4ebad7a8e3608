#!/usr/bin/env bash
# The second start (a double-click) of an installed offline package, up to
# the updater's main(), against `<installed runtime>/bin/java -cp <installed
# updater jar> Main` (run by scripts/bench start, which builds the Release
# tree and sets RAVEL_BUILD and RAVEL_SOURCE).
#
# The package holds a jlink runtime (the real java; bin/unpack200 the test
# stand-in), an updater whose class Main writes System.nanoTime() to the file
# START_BENCH_STAMP names and returns, and an application of pseudo-random
# bytes (LZMA preset 0) that brings the package to about START_BENCH_SIZES
# megabytes (MiB; default "20 200 1024"). For each size, bench-start installs
# the package once in a fresh home folder, then times START_BENCH_RUNS
# (default 25) alternating runs of both sides, each from clock_gettime
# (CLOCK_MONOTONIC) before the spawn to the updater's time stamp; the package
# runs with DISPLAY on an Xvfb display started here. The whole driver runs in
# one private mount namespace whose /etc/passwd points the home folder into a
# sandbox under /tmp. perf records the exec and fork events meanwhile, which
# gives the launcher's own share: from its exec to the exec of its JVM.
#
# The last line is "start ratio X" for the 200 MB package, or for the first
# size given when 200 is not among START_BENCH_SIZES. Payloads and packages
# are kept in $START_BENCH_CACHE (default /tmp/ravel-bench-start); a package
# is written again (not sealed again) when the launcher or lzma32 changed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
: "${RAVEL_BUILD:?run through scripts/bench}"
src=${RAVEL_SOURCE:-$(pwd)}
cache_and_runs START start 25
read -r -a sizes <<< "${START_BENCH_SIZES:-20 200 1024}"
[ ${#sizes[@]} -gt 0 ] || { echo "START_BENCH_SIZES names no size" >&2; exit 2; }
bin=$RAVEL_BUILD/bin
launcher=$bin/ravelkit-launcher

# What every package shares, sealed once with one key: the runtime's and the
# updater's archives, and a package with a one-line application whose size
# is what a package weighs without its padding.
base=$cache/base
if [ ! -f "$base/base.bin" ]; then
  rm -rf "$base" "$base.tmp"
  mkdir -p "$base.tmp/updater" "$base.tmp/app"
  jlink_image "$base.tmp/runtime"
  cp "$bin/test-unpack200" "$base.tmp/runtime/bin/unpack200"
  javac -d "$base.tmp/classes" "$src/bench/start-updater/Main.java"
  jar cf "$base.tmp/updater/updater.jar" -C "$base.tmp/classes" Main.class
  "$bin/bench-install" launchfile "$base.tmp/updater/RavelkitLaunch" updater.jar
  echo "the start benchmark's application" > "$base.tmp/app/README"
  cp "$bin/lzma32" "$base.tmp/lzma32"
  cp "$src/docs/splash-picture.png" "$base.tmp/nativesplash.png"
  "$bin/bench-install" pack "$launcher" "$base.tmp" "$base.tmp/base.bin"
  mv "$base.tmp" "$base"
fi

# Sets pkg to the package of about $1 MiB, made or brought up to date here.
built_with=$(cat "$launcher" "$bin/lzma32" | sha256sum | cut -d' ' -f1)
package_of() {
  local mb=$1 p=$cache/p$1
  pkg=$p/package.bin
  if [ ! -f "$p/built-with" ]; then
    local unpadded padding
    unpadded=$(stat -c %s "$base/base.bin")
    padding=$(( (mb << 20) - unpadded ))
    if [ "$padding" -le 0 ]; then
      echo "start: a package of $mb MB is too small; it needs at least $(( (unpadded >> 20) + 1 )) MB" >&2
      exit 2
    fi
    echo "start: making the $mb MB package (once)"
    rm -rf "$p" "$p.tmp"
    mkdir -p "$p.tmp/app"
    ln "$base/key.der" "$base/runtime.p2.l2" "$base/updater.p2.l2" "$base/nativesplash.png" "$p.tmp/"
    cp "$bin/lzma32" "$p.tmp/lzma32"
    "$bin/bench-start" pad "$p.tmp/app/padding" "$padding"
    "$bin/bench-install" pack "$launcher" "$p.tmp" "$p.tmp/package.bin" 0
    rm -rf "$p.tmp/app"
    echo "$built_with" > "$p.tmp/built-with"
    mv "$p.tmp" "$p"
  elif [ "$(cat "$p/built-with")" != "$built_with" ]; then
    # The sealed archives stay; the package is written again around the
    # current launcher and lzma32.
    cp "$bin/lzma32" "$p/lzma32"
    "$bin/bench-install" pack "$launcher" "$p" "$p/package.tmp" 0
    mv "$p/package.tmp" "$pkg"
    echo "$built_with" > "$p/built-with"
  fi
}

work=$(mktemp -d /tmp/ravel-bench-start-XXXXXX)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb

# Whether perf can record here (decided once, outside any timed run).
recorder=(perf record -q --no-buildid-cache -k CLOCK_MONOTONIC -e sched:sched_process_exec -e sched:sched_process_fork -a)
if ! "${recorder[@]}" -o "$work/probe.data" -- true > "$work/probe.log" 2>&1; then
  echo "start: perf cannot record ($(tail -n 1 "$work/probe.log")); the launcher's share is unavailable"
  recorder=()
fi

# Each timed launcher run's share in nanoseconds, one a line: from the exec
# of the package (in the run's window) to the first exec by one of its
# descendants, the JVM. Reads `perf script -F time,event,trace --ns`.
pair_execs='
function field(name,   i) {
  for (i = 3; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
  return ""
}
BEGIN { while ((getline line < windows) > 0) { split(line, w, " "); n++; lo[n] = w[1]; hi[n] = w[2] } }
{
  split($1, s, /[.:]/); t = s[1] * 1000000000 + s[2]
  k = 0
  for (i = 1; i <= n; i++) if (t >= lo[i] && t <= hi[i]) { k = i; break }
  if (!k) next
  pid = field("pid")
  if ($2 == "sched:sched_process_fork:") {
    if (pid in run) run[field("child_pid")] = run[pid]
  } else if ($2 == "sched:sched_process_exec:") {
    if (field("filename") == package) {
      if (!(k in began)) { began[k] = t; run[pid] = k }
    } else if ((pid in run) && run[pid] == k && !(k in done)) {
      done[k] = 1; print t - began[k]
    }
  }
}'

ms() { awk '{ printf "%.1f", $1 / 1e6 }'; }
declare -A ratios
final=${sizes[0]}
for mb in "${sizes[@]}"; do
  if [ "$mb" = 200 ]; then final=200; fi
  package_of "$mb"
  s=$work/s$mb
  write_passwd "$s/passwd" "$s/home"
  record=()
  if [ ${#recorder[@]} -gt 0 ]; then record=("${recorder[@]}" -o "$s/perf.data" --); fi
  in_passwd_namespace "$s/passwd" "${record[@]}" "$bin/bench-start" run "$s" "$pkg" "$runs" "$s"
  oursNs=$(median < "$s/t-ours"); refNs=$(median < "$s/t-ref")
  ratio=$(awk -v a="$oursNs" -v b="$refNs" 'BEGIN { printf "%.2f", a / b }')
  ratios[$mb]=$ratio
  bytes=$(stat -c %s "$pkg")
  echo "package of $mb MB: $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB);" \
    "first start (install) $(ms < "$s/first") ms to the updater's main"
  echo "  ours, the package to the updater's main():  median $(echo "$oursNs" | ms) ms of $runs"
  echo "  ref, java -cp updater.jar Main to main():   median $(echo "$refNs" | ms) ms of $runs"
  echo "  ratio $ratio"
  if [ ${#recorder[@]} -gt 0 ]; then
    perf script -i "$s/perf.data" --ns -F time,event,trace 2>/dev/null \
      | awk -v package="$pkg" -v windows="$s/windows" "$pair_execs" > "$s/t-share"
    paired=$(wc -l < "$s/t-share")
    if [ "$paired" -gt 0 ]; then
      echo "  launcher share, its exec to the JVM's exec: median $(median < "$s/t-share" | ms) ms" \
        "(min $(sort -n "$s/t-share" | head -n 1 | ms), max $(sort -n "$s/t-share" | tail -n 1 | ms))," \
        "$paired of $runs runs paired"
    else
      echo "  launcher share: unavailable (perf recorded no launcher exec followed by its JVM's)"
    fi
  else
    echo "  launcher share: unavailable (perf cannot record)"
  fi
  # What the launcher's run logs call errors, counted once per distinct text.
  errors=$(find "$s/home" -path '*/logs/*' -type f -exec cat {} + | grep -i 'error' \
    | sed 's/^+[0-9]* *//' | sort | uniq -c | sort -rn || true)
  [ -z "$errors" ] || { echo "  error lines in the launcher's run logs (count, text):"; echo "$errors" | head -n 5 | sed 's/^/    /'; }
  rm -rf "$s/home"
done
echo "start ratio ${ratios[$final]}"

# What the benchmark scripts share; sourced by bench/*.sh (not itself a
# benchmark, so scripts/bench does not list it).

# Not root: the namespaces need a user namespace too (decided once, outside
# any timed run).
bench_userns=()
[ "$(id -u)" -eq 0 ] || bench_userns=(-r)

# Sets cache to $<VAR>_BENCH_CACHE (default /tmp/ravel-bench-NAME), made
# here, and runs to $<VAR>_BENCH_RUNS (default RUNS).
cache_and_runs() {
  local cacheVar="$1_BENCH_CACHE" runsVar="$1_BENCH_RUNS"
  cache=${!cacheVar:-/tmp/ravel-bench-$2}
  runs=${!runsVar:-$3}
  mkdir -p "$cache"
}

# Runs COMMAND... in a private mount namespace whose /etc/passwd is PASSWD
# (bind-mounted).
in_passwd_namespace() {
  local passwd=$1; shift
  RAVEL_PASSWD="$passwd" unshare "${bench_userns[@]}" -m --propagation private /bin/sh -c \
    'mount --bind "$RAVEL_PASSWD" /etc/passwd && exec "$@"' sh "$@"
}

# Writes PASSWD, whose only user (root) has the home folder HOME, made here.
write_passwd() {
  mkdir -p "$2"
  echo "root:x:0:0:root:$2:/bin/sh" > "$1"
}

# Runs $RAVEL_BUILD/bin/bench-NAME SANDBOX ARGS... with the user's home folder
# in SANDBOX/home, SANDBOX being a fresh folder under /tmp removed at exit, so
# the real home folder is never touched.
run_in_home_sandbox() {
  local name=$1; shift
  local build=${RAVEL_BUILD:?run through scripts/bench}
  sandbox=$(mktemp -d "/tmp/ravel-bench-$name-XXXXXX")
  trap 'rm -rf "$sandbox"' EXIT
  write_passwd "$sandbox/passwd" "$sandbox/home"
  in_passwd_namespace "$sandbox/passwd" "$build/bin/bench-$name" "$sandbox" "$@"
}

# A jlink runtime image (java.base, java.desktop, java.logging) at DEST,
# replacing whatever was there.
jlink_image() {
  rm -rf "$1"
  jlink --add-modules java.base,java.desktop,java.logging --output "$1" \
    --strip-debug --no-header-files --no-man-pages
}

# FOLDER's tree as DEST.tar.lzma (xz --format=lzma -6), unless it exists.
tar_lzma_once() {
  if [ ! -f "$2.tar.lzma" ]; then
    tar -C "$1" -cf - . | xz --format=lzma -6 -c > "$2.tar.lzma.tmp"
    mv "$2.tar.lzma.tmp" "$2.tar.lzma"
  fi
}

# The nanoseconds COMMAND... takes.
ns() { local s e; s=$(date +%s%N); "$@"; e=$(date +%s%N); echo $(( e - s )); }

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# The median of FILE's nanoseconds, in whole milliseconds.
median_ms() { median < "$1" | awk '{ printf "%.0f", $1 / 1e6 }'; }

# Runs the functions ours and ref alternately RUNS times, their nanoseconds
# going to FOLDER/t-ours and FOLDER/t-ref, and sets oursMs and refMs to their
# medians in milliseconds.
time_alternately() {
  local runs=$1 folder=$2
  : > "$folder/t-ours"; : > "$folder/t-ref"
  for _ in $(seq "$runs"); do
    ns ours >> "$folder/t-ours"
    ns ref >> "$folder/t-ref"
  done
  oursMs=$(median_ms "$folder/t-ours")
  refMs=$(median_ms "$folder/t-ref")
}

# The "Maximum resident set size" (KB) in /usr/bin/time -v's report on
# standard input, or in FILE.
peak_kb() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$@"; }

# Starts Xvfb on the first free display from :90 to :120 and exports DISPLAY;
# its process id goes to xvfb_pid (the caller stops it). Fails when no display
# is free or Xvfb does not come up within 5 s. The server does not reset when
# its last client leaves (-noreset), as a desktop's server never does: a reset
# recompiles the keymap (xkbcomp) and that would run beside whatever starts
# next.
start_xvfb() {
  local n display=""
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "no free display number for Xvfb (:90 to :120)" >&2; return 1; }
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && return 0; sleep 0.1; done
  echo "Xvfb did not start on $display" >&2
  return 1
}

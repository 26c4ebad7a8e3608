#!/usr/bin/env bash
# The launcher's road without extraction over a package with 20,000 small
# Params pairs against the same package with none (run by scripts/bench
# params, which builds the Release tree and sets RAVEL_BUILD). The last line
# is "params ratio X".
#
# The run happens in a private mount namespace whose /etc/passwd points the
# user's home folder into a sandbox under /tmp, so the real home folder is
# never touched.
set -euo pipefail
build=${RAVEL_BUILD:?run through scripts/bench}
sandbox=$(mktemp -d /tmp/ravel-bench-params-XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home"
echo "root:x:0:0:root:$sandbox/home:/bin/sh" > "$sandbox/passwd"
userns=()
[ "$(id -u)" -eq 0 ] || userns=(-r)
RAVEL_PASSWD="$sandbox/passwd" unshare "${userns[@]}" -m --propagation private /bin/sh -c \
  'mount --bind "$RAVEL_PASSWD" /etc/passwd && exec "$@"' sh \
  "$build/bin/bench-params" "$sandbox" "${PARAMS_BENCH_MB:-256}" "${PARAMS_BENCH_RUNS:-11}" 20000

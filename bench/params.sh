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
source "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
run_in_home_sandbox params "${PARAMS_BENCH_MB:-256}" "${PARAMS_BENCH_RUNS:-11}" 20000

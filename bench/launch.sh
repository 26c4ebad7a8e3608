#!/usr/bin/env bash
# The launcher's road without extraction over a 256 MiB package against
# `cat package > /dev/null` (run by scripts/bench launch, which builds the
# Release tree and sets RAVEL_BUILD). The last line is "launch ratio X".
#
# The run happens in a private mount namespace whose /etc/passwd points the
# user's home folder into a sandbox under /tmp, so the real home folder is
# never touched.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
run_in_home_sandbox launch 256 11

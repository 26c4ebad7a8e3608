#!/usr/bin/env bash
# Marker scan over a 256 MiB file against `cat file > /dev/null` (run by
# scripts/bench scan, which builds the Release tree and sets RAVEL_BUILD).
# The last line is "scan ratio X".
set -euo pipefail
exec "${RAVEL_BUILD:?run through scripts/bench}/bin/bench-scan" 256 9

#!/usr/bin/env bash
# Hash throughput: LibTomCrypt SHA-256, our Keccak-256, the mixed hash and
# OpenSSL's SHA3-256 (same Keccak-f[1600] permutation) side by side in one
# process. The ratio is OpenSSL's SHA3-256 throughput divided by our
# Keccak-256's, i.e. our time over the reference's (lower is better).
set -euo pipefail
: "${RAVEL_BUILD:?run through scripts/bench hash}"
exec "$RAVEL_BUILD/bin/bench-hash" "${HASH_BENCH_ROUNDS:-300}"

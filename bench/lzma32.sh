#!/usr/bin/env bash
# lzma32 decompression against xz's own .lzma decoder on the same file: a
# 40 MB mix of compressible text and random bytes, like a runtime archive.
# Best of 3 runs each; also reports the peak memory of both.
set -euo pipefail
: "${RAVEL_BUILD:?run through scripts/bench}"
tool="$RAVEL_BUILD/bin/lzma32"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/data" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "wb") as f:
    for i in range(40):
        f.write(b"".join(b"class entry %d of block %d\n" % (j % 5000, i) for j in range(26000))[:700000])
        f.write(random.randbytes(300000))
PY
"$tool" e "$work/data" "$work/data.l2"

best() {  # best wall time in seconds of 3 runs of the command
    local b=""
    for _ in 1 2 3; do
        local s e
        s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N)
        local t=$(( e - s ))
        if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
    done
    awk -v n="$b" 'BEGIN { printf "%.3f", n / 1e9 }'
}

ours=$(best "$tool" d "$work/data.l2" "$work/out")
cmp "$work/out" "$work/data"
ref=$(best sh -c "xz --format=lzma -dc '$work/data.l2' > '$work/ref'")
cmp "$work/ref" "$work/data"
ourMem=$( { /usr/bin/time -f %M "$tool" d "$work/data.l2" "$work/out" ; } 2>&1 )
refMem=$( { /usr/bin/time -f %M xz --format=lzma -dc "$work/data.l2" >/dev/null ; } 2>&1 )

echo "input $(stat -c %s "$work/data") bytes, compressed $(stat -c %s "$work/data.l2") bytes"
echo "lzma32 d: ${ours} s, peak ${ourMem} KB"
echo "xz -d:    ${ref} s, peak ${refMem} KB"
awk -v a="$ours" -v b="$ref" 'BEGIN { printf "lzma32 ratio %.2f\n", a / b }'

#!/usr/bin/env bash
# Retail-scale figures: writes a synthetic portal archive the size of a retail
# one (100,000 files, about 350 MiB, a three-level directory, 20 dual data-id
# mapper records, some stored compressed, some spanning dozens of blocks)
# under the build directory, runs the in-process benchmark of the parity pass
# beside the bare directory walk (warm and cold page cache, page faults
# beside the times) and the whole-process comparison (the executable running
# the parity check alone beside the bare walk as a process of its own), then
# runs the executable on the archive and reports its peak resident memory
# and page faults.
#
#     tools/bench_retail.sh [benchmark options...]
#
# BUILD_DIR (default: build, the default preset's directory) is where it
# builds and where the archive goes (BUILD_DIR/retail/portal.dat, never in
# git); RUNS (default 3) is how many times the executable is run warm and cold.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/retail_archive.sh
source tools/retail_archive.sh

runs=${RUNS:-3}

build_and_write_retail_archive parity_pass_bench bare_walk dual_did_mapper_parity
echo "== archive: $(du -h "$archive" | cut -f1), expected: $(cat "$expected")"

echo "== in-process benchmark: $build/bin/parity_pass_bench"
QUARNEL_PORTAL_DAT="$archive" "$build/bin/parity_pass_bench" "$@"

# Drops the archive's pages from the page cache (GNU dd: nocache with no
# count applies to the whole file).
evict() { dd if="$archive" iflag=nocache count=0 status=none; }

echo "== the executable's whole run (all four checks), peak resident memory and page faults"
for mode in warm cold; do
    for ((i = 1; i <= runs; i++)); do
        [ "$mode" = cold ] && evict
        out=$(mktemp)
        QUARNEL_PORTAL_DAT="$archive" /usr/bin/time -f '%M %e %R' -o "$out.time" \
            "$build/bin/dual_did_mapper_parity" --show-output >"$out" 2>&1 || {
            cat "$out"
            echo "the executable failed" >&2
            exit 1
        }
        grep -qxF "$(cat "$expected")" "$out" || {
            cat "$out"
            echo "the executable did not print the expected summary line" >&2
            exit 1
        }
        read -r rss_kib seconds faults <"$out.time"
        rm -f "$out" "$out.time"
        awk -v m="$mode" -v i="$i" -v k="$rss_kib" -v s="$seconds" -v f="$faults" \
            'BEGIN { printf "%s run %d: peak RSS %.1f MiB (target: under 64 MiB), %s s wall, %d page faults\n", m, i, k / 1024, s, f }'
    done
done

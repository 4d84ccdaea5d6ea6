#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs them all.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]   fuzz each target for SECONDS (default 60)
#   tools/fuzz.sh --replay [RUNS] [TARGET...]
#                                         replay the seeds (and the local corpus,
#                                         if any), then RUNS fresh inputs (default
#                                         2000) with a fixed seed: what CI runs
#
# TARGET names a target with or without its "_fuzz" suffix; all by default.
# Seeds are written afresh by the testkit (make_fuzz_seeds) into
# <build>/fuzz-seeds; what the fuzzer finds worth keeping grows in
# <build>/fuzz-corpus/<target>; crashing inputs land in
# <build>/fuzz-artifacts/<target>/; logs in <build>/fuzz-logs/.
#
# Environment: QUARNEL_FUZZ_BUILD (build directory, default build-fuzz),
# QUARNEL_FUZZ_JOBS (targets run at once, default 1). Run long sessions under
# `nice` on a shared machine. Exits non-zero if any target found a failure.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

mode=fuzz
amount=60
if [[ "${1:-}" == "--replay" ]]; then
    mode=replay
    amount=2000
    shift
fi
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    amount="$1"
    shift
fi
if [[ "${1:-}" == -* ]]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
fi

build="${QUARNEL_FUZZ_BUILD:-build-fuzz}"
jobs="${QUARNEL_FUZZ_JOBS:-1}"
# Each crate keeps its targets (and their dictionaries) in its fuzz/ folder.
fuzz_dirs=("$root"/crates/*/fuzz)

echo "== building the fuzz targets in $build"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target fuzzers

# source_dir NAME: the fuzz/ folder holding NAME.cpp (nothing if none does).
source_dir() {
    local dir
    for dir in "${fuzz_dirs[@]}"; do
        if [[ -f "$dir/$1.cpp" ]]; then
            echo "$dir"
            return
        fi
    done
}

targets=()
if (($# == 0)); then
    for dir in "${fuzz_dirs[@]}"; do
        for source in "$dir"/*_fuzz.cpp; do
            if [[ -f "$source" ]]; then
                targets+=("$(basename "$source" .cpp)")
            fi
        done
    done
else
    for name in "$@"; do
        name="${name%_fuzz}_fuzz"
        [[ -n "$(source_dir "$name")" ]] || { echo "no fuzz target '$name'" >&2; exit 2; }
        targets+=("$name")
    done
fi

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$build/bin/make_fuzz_seeds" "$seeds" >/dev/null
mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts" "$build/fuzz-logs"

# Largest input per target: archives need room for a few directory nodes,
# integers and command lines very little.
max_len() {
    case "$1" in
        database_open_fuzz | checked_read_fuzz) echo 65536 ;;
        database_recipe_fuzz | database_graph_fuzz | dual_did_mapper_fuzz) echo 8192 ;;
        decompress_fuzz) echo 16384 ;;
        decompress_stream_fuzz) echo 16400 ;;
        decode_text_fuzz) echo 1024 ;;
        runner_options_fuzz) echo 512 ;;
        *) echo 64 ;;
    esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# One target: fuzzing (or replay plus fresh runs) into its log.
run_target() {
    local name="$1" log="$build/fuzz-logs/$1.log"
    local corpus="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name/"
    mkdir -p "$corpus" "$artifacts"
    local args=(-max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048
                -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$artifacts")
    local dict
    dict="$(source_dir "$name")/$name.dict"
    if [[ -f "$dict" ]]; then
        args+=(-dict="$dict")
    fi
    local binary="$build/bin/$name"
    if [[ "$mode" == replay ]]; then
        # Every seed and every kept input once, then fresh inputs from a fixed
        # seed in a scratch corpus, so CI runs the same inputs every time.
        local scratch
        scratch="$(mktemp -d)"
        local count
        count=$(find "$seeds/$name" "$corpus" -type f | wc -l)
        local status=0
        "$binary" "${args[@]}" -seed=1 -runs=$((count + amount)) \
            "$scratch" "$seeds/$name" "$corpus" >"$log" 2>&1 || status=$?
        rm -rf "$scratch"
        return "$status"
    fi
    "$binary" "${args[@]}" -max_total_time="$amount" "$corpus" "$seeds/$name" >"$log" 2>&1
}

summary() {
    local name="$1" status="$2" log="$build/fuzz-logs/$1.log"
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    if ((status == 0)); then
        printf '%-24s ok      runs %-10s cov %-6s ft %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}"
    else
        printf '%-24s FAILED  (status %s) see %s\n' "$name" "$status" "$log"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|archive check failed|artifact_prefix|Test unit written)' \
            "$log" | head -5 | sed 's/^/    /'
    fi
}

if [[ "$mode" == replay ]]; then
    echo "== replaying ${#targets[@]} corpora, then $amount fresh inputs each"
else
    echo "== fuzzing ${#targets[@]} targets for ${amount}s each, $jobs at a time"
fi

failed=0
declare -A pids=()
finish_one() {
    local pid status=0 name
    wait -n -p pid "${!pids[@]}" || status=$?
    name="${pids[$pid]}"
    unset "pids[$pid]"
    summary "$name" "$status"
    ((status == 0)) || failed=1
}
for name in "${targets[@]}"; do
    while ((${#pids[@]} >= jobs)); do
        finish_one
    done
    run_target "$name" &
    pids[$!]="$name"
done
while ((${#pids[@]} > 0)); do
    finish_one
done
exit "$failed"

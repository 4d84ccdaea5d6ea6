#!/usr/bin/env bash
# Figures for the quarnel-dat command: writes the retail-sized synthetic
# archive (the same one tools/bench_retail.sh uses: 100,000 files, about
# 350 MiB) under the build directory if it is not there yet, and runs the
# in-process benchmark of verify and ls beside their baselines.
#
#     tools/bench_cli.sh [benchmark options...]
#
# BUILD_DIR (default: build, the default preset's directory) is where it
# builds and where the archive goes (BUILD_DIR/retail/portal.dat, never in git).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = build ]; then
        cmake --preset default
    else
        cmake --preset default -B "$build"
    fi
fi
cmake --build "$build" -j2 --target make_sample_archive quarnel_dat_cli_bench

archive="$build/retail/portal.dat"
expected="$build/retail/expected.txt"
if [ ! -f "$archive" ] || [ ! -f "$expected" ]; then
    mkdir -p "$build/retail"
    echo "== writing $archive"
    "$build/bin/make_sample_archive" --files 100000 --records 20 --mean-size 3000 "$archive" \
        >"$expected"
fi

QUARNEL_PORTAL_DAT="$archive" "$build/bin/quarnel_dat_cli_bench" "$@"

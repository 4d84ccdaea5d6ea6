#!/usr/bin/env bash
# Figures for the Python module: writes the retail-sized synthetic archive
# (the one tools/bench_retail.sh uses: 100,000 files, about 350 MiB) under the
# build directory if it is not there yet, builds the module and its C++
# baseline, and runs crates/quarnel-dat-python/bench/bench_read.py with the
# interpreter the module is built for.
#
#     tools/bench_python.sh [--repetitions N]
#
# BUILD_DIR (default: build, the default preset's directory) is where it
# builds and where the archive goes (BUILD_DIR/retail/portal.dat, never in git).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/retail_archive.sh
source tools/retail_archive.sh

build_and_write_retail_archive quarnel_dat_python quarnel_dat_python_bench

python="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")"
"${python:-python3}" crates/quarnel-dat-python/bench/bench_read.py --build "$build" "$archive" "$@"

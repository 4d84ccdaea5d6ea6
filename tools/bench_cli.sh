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
# shellcheck source=tools/retail_archive.sh
source tools/retail_archive.sh

build_and_write_retail_archive quarnel_dat_cli_bench

QUARNEL_PORTAL_DAT="$archive" "$build/bin/quarnel_dat_cli_bench" "$@"

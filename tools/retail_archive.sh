# Sourced by the benchmark scripts: configures and builds BUILD_DIR (default:
# build, the default preset's directory) for the given targets, and writes the
# retail-sized synthetic archive there unless it is there already:
#
#     build_and_write_retail_archive TARGET...
#
# Sets `build`, `archive` (BUILD_DIR/retail/portal.dat, never in git: 100,000
# files, about 350 MiB, a three-level directory, 20 dual data-id mapper
# records) and `expected` (the summary line the parity check prints for it).
build_and_write_retail_archive() {
    build=${BUILD_DIR:-build}
    if [ ! -f "$build/CMakeCache.txt" ]; then
        if [ "$build" = build ]; then
            cmake --preset default
        else
            cmake --preset default -B "$build"
        fi
    fi
    cmake --build "$build" -j2 --target make_sample_archive "$@"

    archive="$build/retail/portal.dat"
    expected="$build/retail/expected.txt"
    if [ ! -f "$archive" ] || [ ! -f "$expected" ]; then
        mkdir -p "$build/retail"
        echo "== writing $archive"
        "$build/bin/make_sample_archive" --files 100000 --records 20 --mean-size 3000 \
            "$archive" >"$expected"
    fi
}

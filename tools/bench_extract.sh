#!/usr/bin/env bash
# Whole-process figures for the quarnel-dat command:
#
# 1. `quarnel-dat extract` of every file of the retail-sized synthetic archive
#    (100,000 files, about 350 MiB; and the same archive with every file's
#    blocks scattered) against `tar -x` of the same files from a tar archive,
#    each into a fresh empty directory on the same disk, runs interleaved
#    (extract, tar, extract, tar, ...), `sync` before each. The tar archive is
#    made once from a first extraction (tar -cf of the extracted files).
# 2. The peak resident memory (/usr/bin/time) of every subcommand on the
#    retail-sized archive and on hostile ones (a sparse 4 GiB archive whose
#    entries declare a 1 GiB and a 256 MiB payload; records of the smallest
#    name entries just under verify's decode limit), plain and under a 1 GiB
#    address-space limit (prlimit --as).
#
#     tools/bench_extract.sh
#
# BUILD_DIR (default: build) is where it builds and where the archives and
# the extracted files go (never in git); RUNS (default 5) the timed runs of
# each side; JOBS the --jobs given to extract (default: one per processor);
# ONLY=extract or ONLY=memory runs one of the two parts.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/retail_archive.sh
source tools/retail_archive.sh

build_and_write_retail_archive quarnel-dat make_hostile_archives
runs=${RUNS:-5}
tool="$build/bin/quarnel-dat"
work="$build/bench-extract"
mkdir -p "$work"
jobs_option=()
if [ -n "${JOBS:-}" ]; then
    jobs_option=(--jobs "$JOBS")
fi

scattered="$build/retail/portal-scattered.dat"
if [ ! -f "$scattered" ]; then
    echo "== writing $scattered"
    "$build/bin/make_sample_archive" --files 100000 --records 20 --mean-size 3000 --scattered \
        "$scattered" >/dev/null
fi

# Runs a command under /usr/bin/time; appends "wall user sys maxrss_kb status" to $1.
timed() {
    local out=$1
    shift
    /usr/bin/time -o "$out.one" -f "%e %U %S %M %x" "$@" >/dev/null 2>"$out.err" || true
    # The figures are the last line (a failing command's status comes first).
    tail -n 1 "$out.one" >>"$out"
}

# min and median of the first column of $1
min_median() {
    sort -n -k1,1 "$1" | awk '{ v[NR] = $1 } END { printf "%.2f %.2f\n", v[1], v[int((NR + 1) / 2)] }'
}

fresh() {
    rm -rf "$1"
    sync
}

only=${ONLY:-}

extract_against_tar() {
    echo
    echo "== extract against tar -x, $runs runs each, interleaved; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '%-22s %-10s %10s %10s %10s %10s %8s\n' archive command "wall min" "wall med" "user med" \
        "sys med" "ratio"
    for subject in "$archive" "$scattered"; do
        name=$(basename "$subject" .dat)
        tarball="$work/$name.tar"
        if [ ! -f "$tarball" ]; then
            fresh "$work/reference"
            "$tool" extract "$subject" -o "$work/reference" -q
            tar -cf "$tarball" -C "$work/reference" .
            rm -rf "$work/reference"
        fi
        rm -f "$work/extract.times" "$work/tar.times"
        for ((run = 1; run <= runs; ++run)); do
            fresh "$work/out"
            timed "$work/extract.times" "$tool" extract "$subject" -o "$work/out" -q "${jobs_option[@]}"
            fresh "$work/out"
            mkdir "$work/out"
            timed "$work/tar.times" tar -xf "$tarball" -C "$work/out"
        done
        rm -rf "$work/out"
        read -r e_min e_med < <(min_median "$work/extract.times")
        read -r t_min t_med < <(min_median "$work/tar.times")
        for side in extract tar; do
            med_user=$(sort -n "$work/$side.times" | awk '{ v[NR] = $2 } END { print v[int((NR + 1) / 2)] }')
            med_sys=$(sort -n "$work/$side.times" | awk '{ v[NR] = $3 } END { print v[int((NR + 1) / 2)] }')
            if [ "$side" = extract ]; then
                ratio=$(awk -v a="$e_med" -v b="$t_med" 'BEGIN { printf "%.2fx", a / b }')
                printf '%-22s %-10s %10s %10s %10s %10s %8s\n' "$name" extract "$e_min" "$e_med" \
                    "$med_user" "$med_sys" "$ratio"
            else
                printf '%-22s %-10s %10s %10s %10s %10s %8s\n' "$name" "tar -x" "$t_min" "$t_med" \
                    "$med_user" "$med_sys" ""
            fi
        done
        # Pair by pair: each extract run over the tar run that followed it.
        paste -d' ' "$work/extract.times" "$work/tar.times" |
            awk '{ printf "  run %d: extract %.2f s, tar %.2f s, ratio %.2f\n", NR, $1, $6, $1 / $6 }'
        paste -d' ' "$work/extract.times" "$work/tar.times" | awk '{ print $1 / $6 }' | sort -n |
            awk '{ v[NR] = $1 } END { printf "  median of the pair ratios: %.2fx\n", v[int((NR + 1) / 2)] }'
    done

}

peak_memory() {
    echo
    echo "== peak resident memory (KiB) and status, plain and under prlimit --as=1073741824"
    "$build/bin/make_hostile_archives" "$work/hostile"
    sparse="$work/hostile/sparse.dat"
    records="$work/hostile/records.dat"
    printf '%-58s %12s %6s %12s %6s\n' command "max RSS" status "max RSS 1G" status
    measure() {
        local label=$1
        shift
        rm -f "$work/m.plain" "$work/m.limited"
        fresh "$work/mem-out"
        timed "$work/m.plain" "$tool" "$@"
        fresh "$work/mem-out"
        timed "$work/m.limited" prlimit --as=1073741824 "$tool" "$@"
        rm -rf "$work/mem-out"
        read -r _ _ _ rss status <"$work/m.plain"
        read -r _ _ _ rss_limited status_limited <"$work/m.limited"
        printf '%-58s %12s %6s %12s %6s\n' "$label" "$rss" "$status" "$rss_limited" "$status_limited"
}
for name in retail scattered sparse records; do
    case $name in
        retail) file=$archive ;;
        scattered) file=$scattered ;;
        sparse) file=$sparse ;;
        records) file=$records ;;
    esac
    measure "info $name" info "$file"
    measure "ls $name" ls "$file"
    measure "verify $name --jobs 1" verify "$file" --jobs 1
    measure "verify $name" verify "$file"
    measure "extract $name" extract "$file" -o "$work/mem-out" -q
    case $name in
        retail | scattered) measure "cat $name 0x27000021 (largest record)" cat "$file" 0x27000021 ;;
        sparse)
            measure "cat sparse 0x06000001 (1 GiB)" cat "$file" 0x06000001
            measure "cat sparse 0x06000002 (declares 4 GiB)" cat "$file" 0x06000002
            ;;
        records) measure "cat records 0x27000001" cat "$file" 0x27000001 ;;
    esac
done
}

if [ "$only" != memory ]; then
    extract_against_tar
fi
if [ "$only" != extract ]; then
    peak_memory
fi

"""Reads every file of an archive through quarnel_dat, beside the C++ loop that
does the same (open, then get_file for every entry), in one process with the
repetitions interleaved. Also times four threads sharing one archive against
one thread.

    tools/bench_python.sh                  writes the retail-sized archive, runs this
    python3 bench_read.py --build build build/retail/portal.dat

Cases, each opening the archive and reading every file once:

    c++ get_file          the C++ loop, a checked read into a new vector per file
    c++ get_file_into     the same into one reused vector
    c++ 1 thread          get_file_into on one thread...
    c++ 4 threads         ...and on four threads sharing the database, each
                          taking every fourth file: what threads can gain on
                          the machine at the time, the yardstick of the
                          Python threads
    python read           for entry in archive.files: archive.read(entry.id)
    python read_into      the same into one reused bytearray
    python 1 thread       the files split in four shares, read one share after another
    python 4 threads      the same four shares, one thread each

Prints the best and the median of each case over the repetitions, in real time
and in the process's CPU time (which other programs on a shared machine
disturb less), their ratios, and the load average before and after. The
threads are compared by real time.
"""

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("archive", type=Path, help="the archive to read")
    parser.add_argument("--build", type=Path, default=Path("build"),
                        help="the build directory (default: build)")
    parser.add_argument("--repetitions", type=int, default=7, help="of every case (default 7)")
    return parser.parse_args()


def main():
    args = parse_args()
    sys.path[:0] = [str(args.build / "python"), str(args.build / "python-bench")]
    import _quarnel_dat_bench
    import quarnel_dat

    path = str(args.archive)
    buffer = bytearray(64 << 20)

    def cpp_get_file():
        return _quarnel_dat_bench.get_file_loop(path)[0]

    def cpp_get_file_into():
        return _quarnel_dat_bench.get_file_into_loop(path)[0]

    def cpp_threads(count):
        return lambda: _quarnel_dat_bench.threads_loop(path, count)

    def python_read():
        total = 0
        with quarnel_dat.open(path) as archive:
            read = archive.read
            for entry in archive.files:
                total += len(read(entry.id))
        return total

    def python_read_into():
        total = 0
        with quarnel_dat.open(path) as archive:
            read_into = archive.read_into
            for entry in archive.files:
                total += read_into(entry.id, buffer)
        return total

    def shares(archive):
        ids = [entry.id for entry in archive.files]
        return [ids[i::4] for i in range(4)]

    def read_share(archive, ids, totals, slot):
        read = archive.read
        totals[slot] = sum(len(read(i)) for i in ids)

    def python_one_thread():
        with quarnel_dat.open(path) as archive:
            totals = [0] * 4
            for slot, ids in enumerate(shares(archive)):
                read_share(archive, ids, totals, slot)
        return sum(totals)

    def python_four_threads():
        with quarnel_dat.open(path) as archive:
            totals = [0] * 4
            threads = [threading.Thread(target=read_share, args=(archive, ids, totals, slot))
                       for slot, ids in enumerate(shares(archive))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        return sum(totals)

    cases = {
        "c++ get_file": cpp_get_file,
        "c++ get_file_into": cpp_get_file_into,
        "c++ 1 thread": cpp_threads(1),
        "c++ 4 threads": cpp_threads(4),
        "python read": python_read,
        "python read_into": python_read_into,
        "python 1 thread": python_one_thread,
        "python 4 threads": python_four_threads,
    }
    with quarnel_dat.open(path) as archive:
        files = len(archive.files)
    load_before = os.getloadavg()
    # One untimed pass of each warms the page cache and checks that every
    # case reads the same bytes.
    totals = {name: case() for name, case in cases.items()}
    if len(set(totals.values())) != 1:
        sys.exit(f"the cases read different byte counts: {totals}")

    times = {name: [] for name in cases}
    cpu_times = {name: [] for name in cases}
    for _ in range(args.repetitions):
        for name, case in cases.items():
            start, cpu_start = time.perf_counter(), time.process_time()
            case()
            cpu_times[name].append(time.process_time() - cpu_start)
            times[name].append(time.perf_counter() - start)
    load_after = os.getloadavg()

    size = args.archive.stat().st_size
    print(f"{args.archive}: {files} files, {totals['c++ get_file']} bytes read, "
          f"archive {size / 2**20:.0f} MiB; {args.repetitions} interleaved repetitions, "
          f"{os.cpu_count()} processors")
    print(f"load average before {load_before[0]:.2f} {load_before[1]:.2f}, "
          f"after {load_after[0]:.2f} {load_after[1]:.2f}")
    print(f"{'case':<20} {'real best, median (ms)':>23} {'CPU best, median (ms)':>23}   ratio")
    baselines = {"python read": "c++ get_file", "python read_into": "c++ get_file",
                 "python 4 threads": "python 1 thread", "c++ 4 threads": "c++ 1 thread"}

    def ratios(samples, base):
        return (min(samples) / min(base), statistics.median(samples) / statistics.median(base))

    for name in cases:
        real, cpu = times[name], cpu_times[name]
        line = (f"{name:<20} {min(real) * 1e3:11.1f} {statistics.median(real) * 1e3:11.1f}"
                f" {min(cpu) * 1e3:11.1f} {statistics.median(cpu) * 1e3:11.1f}")
        base = baselines.get(name)
        if base in ("python 1 thread", "c++ 1 thread"):
            best, median = ratios(times[base], real)
            line += f"   speed-up {best:.2f}x, {median:.2f}x (real) over {base}"
        elif base:
            real_best, real_median = ratios(real, times[base])
            cpu_best, cpu_median = ratios(cpu, cpu_times[base])
            line += (f"   {real_best:.2f}x, {real_median:.2f}x real;"
                     f" {cpu_best:.2f}x, {cpu_median:.2f}x CPU of {base}")
        print(line)


if __name__ == "__main__":
    main()

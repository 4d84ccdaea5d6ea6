"""Reads every file of an archive through quarnel_dat, beside the C++ loops
that do the same, in one process with the repetitions interleaved; and four
threads sharing one archive against one thread.

    tools/bench_python.sh                  writes the retail-sized archive, runs this
    python3 bench_read.py --build build build/retail/portal.dat

Open and read, every pass opening the archive anew (its directory, and a
fresh mapping of the file whose pages the reads fault in):

    c++ get_file          open, then get_file_checked for every entry, a new
                          vector each (the read Archive.read makes)
    c++ get_file_into     the same into one reused vector
    python read           with quarnel_dat.open(...) as archive:
                              for entry in archive.files: archive.read(entry.id)
    python read_into      the same into one reused bytearray

Read only, on an archive opened once before the passes:

    c++ held              get_file_checked_into for every entry
    python held           the Python loop of `python read`
    c++ 1 thread          the entries in four shares (every fourth one),
    c++ 4 threads           read one share after another, or one thread each
    python 1 thread       the same in Python, read() per file
    python 4 threads
    python 1 thread, read_many    the same, each share read with read_many()
    python 4 threads, read_many   in batches of 1000 files

Prints the best and the median of each case over the repetitions in real time
and in the process's CPU time (which other programs on a shared machine
disturb less), the ratios to each case's baseline, and the load average
before and after. Threads are compared by real time; the C++ threads show
what threads can gain on the machine at the time.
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
    import _quarnel_dat_bench as cpp
    import quarnel_dat

    path = str(args.archive)
    buffer = bytearray(64 << 20)

    def python_read(archive):
        read = archive.read
        return sum(len(read(entry.id)) for entry in archive.files)

    def python_open_read():
        with quarnel_dat.open(path) as archive:
            return python_read(archive)

    def python_open_read_into():
        with quarnel_dat.open(path) as archive:
            read_into = archive.read_into
            return sum(read_into(entry.id, buffer) for entry in archive.files)

    held = quarnel_dat.open(path)
    cpp.hold(path)
    ids = [entry.id for entry in held.files]
    shares = [ids[k::4] for k in range(4)]

    def read_share(share, totals, slot):
        read = held.read
        totals[slot] = sum(len(read(i)) for i in share)

    def read_share_many(share, totals, slot):
        # In batches of 1000 files, as a tool would go through a long list.
        totals[slot] = sum(len(data) for start in range(0, len(share), 1000)
                           for data in held.read_many(share[start:start + 1000]))

    def python_threads(count, read_share=read_share):
        def run():
            totals = [0] * len(shares)
            if count == 1:
                for slot, share in enumerate(shares):
                    read_share(share, totals, slot)
            else:
                threads = [threading.Thread(target=read_share, args=(share, totals, slot))
                           for slot, share in enumerate(shares)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            return sum(totals)
        return run

    cases = {
        "c++ get_file": lambda: cpp.get_file_loop(path)[0],
        "c++ get_file_into": lambda: cpp.get_file_into_loop(path)[0],
        "python read": python_open_read,
        "python read_into": python_open_read_into,
        "c++ held": lambda: cpp.read_held(1),
        "python held": lambda: python_read(held),
        "c++ 1 thread": lambda: cpp.read_held(1),
        "c++ 4 threads": lambda: cpp.read_held(4),
        "python 1 thread": python_threads(1),
        "python 4 threads": python_threads(4),
        "python 1 thread, read_many": python_threads(1, read_share_many),
        "python 4 threads, read_many": python_threads(4, read_share_many),
    }
    baselines = {
        "python read": "c++ get_file",
        "python read_into": "c++ get_file",
        "python held": "c++ held",
        "c++ 4 threads": "c++ 1 thread",
        "python 4 threads": "python 1 thread",
        "python 1 thread, read_many": "python 1 thread",
        "python 4 threads, read_many": "python 1 thread, read_many",
    }

    load_before = os.getloadavg()
    # One untimed pass of each warms the page cache and checks that every
    # case reads the same bytes.
    totals = {name: case() for name, case in cases.items()}
    if len(set(totals.values())) != 1:
        sys.exit(f"the cases read different byte counts: {totals}")

    real = {name: [] for name in cases}
    cpu = {name: [] for name in cases}
    for _ in range(args.repetitions):
        for name, case in cases.items():
            start, cpu_start = time.perf_counter(), time.process_time()
            case()
            cpu[name].append(time.process_time() - cpu_start)
            real[name].append(time.perf_counter() - start)
    load_after = os.getloadavg()
    held.close()

    size = args.archive.stat().st_size
    print(f"{args.archive}: {len(ids)} files, {totals['c++ get_file']} bytes read, "
          f"archive {size / 2**20:.0f} MiB; {args.repetitions} interleaved repetitions, "
          f"{os.cpu_count()} processors")
    print(f"load average before {load_before[0]:.2f} {load_before[1]:.2f}, "
          f"after {load_after[0]:.2f} {load_after[1]:.2f}")
    print(f"{'case':<20} {'real best, median (ms)':>23} {'CPU best, median (ms)':>23}   ratio")

    def ratios(samples, base):
        return (min(samples) / min(base), statistics.median(samples) / statistics.median(base))

    for name in cases:
        line = (f"{name:<20} {min(real[name]) * 1e3:11.1f} {statistics.median(real[name]) * 1e3:11.1f}"
                f" {min(cpu[name]) * 1e3:11.1f} {statistics.median(cpu[name]) * 1e3:11.1f}")
        base = baselines.get(name)
        if base and "threads" in name:
            best, median = ratios(real[base], real[name])
            line += f"   speed-up {best:.2f}x, {median:.2f}x (real) over {base}"
        elif base:
            real_best, real_median = ratios(real[name], real[base])
            cpu_best, cpu_median = ratios(cpu[name], cpu[base])
            line += (f"   {real_best:.2f}x, {real_median:.2f}x real;"
                     f" {cpu_best:.2f}x, {cpu_median:.2f}x CPU of {base}")
        print(line)


if __name__ == "__main__":
    main()

// The bare directory walk as a process of its own: what parity_pass_bench
// runs beside the parity executable to compare whole processes.
//
//     build/bin/bare_walk ARCHIVE

#include <cstdio>
#include <exception>

#include "bare_walk.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_walk ARCHIVE\n");
        return 2;
    }
    try {
        std::printf("%zu directory nodes\n", quarnel_bench::bare_walk(argv[1]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bare_walk: %s\n", failure.what());
        return 1;
    }
    return 0;
}

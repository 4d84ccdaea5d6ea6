// quarnel-dat: looks into data archives. The subcommands live in the
// quarnel_dat_cli library; this only hands them the process's streams.

#include <cstdio>
#include <new>

#include "commands.hpp"

int main(int argc, char** argv) {
    try {
        return quarnel_cli::run_command_line(argc, argv, quarnel_cli::Streams::standard());
    } catch (const std::bad_alloc&) {
        std::fputs("quarnel-dat: out of memory\n", stderr);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quarnel-dat: %s\n", failure.what());
    }
    return quarnel_cli::kUsage;
}

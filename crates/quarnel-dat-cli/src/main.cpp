// quarnel-dat: looks into data archives. The subcommands live in the
// quarnel_dat_cli library; this only hands them the process's streams.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "commands.hpp"

int main(int argc, char** argv) {
#ifdef _WIN32
    // Output is bytes: "\n" stays "\n", and cat's data passes unchanged.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
    return quarnel_cli::run_command_line(argc, argv, quarnel_cli::Streams::standard());
}

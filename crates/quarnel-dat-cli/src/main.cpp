// quarnel-dat: looks into data archives. The subcommands live in the
// quarnel_dat_cli library; this only hands them the process's streams.

#include "commands.hpp"

int main(int argc, char** argv) {
    return quarnel_cli::run_command_line(argc, argv, quarnel_cli::Streams::standard());
}

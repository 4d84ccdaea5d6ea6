// quarnel-dat: looks into data archives. The subcommands live in the
// quarnel_dat_cli library; this only hands them the process's streams.

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "commands.hpp"
#include "os.hpp"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> arguments = quarnel_cli::os::arguments(argc, argv);
        std::vector<const char*> pointers;
        for (const std::string& argument : arguments)
            pointers.push_back(argument.c_str());
        return quarnel_cli::run_command_line(static_cast<int>(pointers.size()), pointers.data(),
                                             quarnel_cli::Streams::standard());
    } catch (const std::bad_alloc&) {
        std::fputs("quarnel-dat: out of memory\n", stderr);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quarnel-dat: %s\n", failure.what());
    }
    return quarnel_cli::kUsage;
}

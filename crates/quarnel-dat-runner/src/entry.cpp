// run_main: a run in the real process.

#include <csignal>
#include <vector>

#include "runner/environment.hpp"
#include "runner/runner.hpp"
#include "runner/session.hpp"

namespace runner {

int run_main(std::span<const std::string_view> args, std::span<const CheckDescriptor> registry) {
    // A closed pipe on standard output must end in an error line and status
    // 101, not in a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    return run(args, registry, process_environment());
}

int run_main(int argc, char** argv, std::span<const CheckDescriptor> registry) {
    std::vector<std::string_view> args;
    if (argv != nullptr) {
        for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
            args.emplace_back(argv[i]);
        }
    }
    return run_main(args, registry);
}

}  // namespace runner

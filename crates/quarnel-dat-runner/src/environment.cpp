// The process's own environment for a run.

#include "runner/environment.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "runner/output.hpp"

namespace runner {
namespace {

// Counts the CPUs in the calling thread's affinity mask first, so a process restricted to fewer
// CPUs gets that smaller number. It falls back to hardware_concurrency, which gives 0 when the
// count is unknown, and returns nullopt when neither source yields a positive count.
std::optional<std::size_t> processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    if (const unsigned count = std::thread::hardware_concurrency(); count > 0) {
        return count;
    }
    return std::nullopt;
}

// Reports an errno-style code instead of throwing: 0 on success, else the code of the
// std::system_error. A zero code carried by the exception becomes EAGAIN, so a failed start is
// never read as success.
int start_thread(std::thread& thread, std::function<void()> body) {
    try {
        thread = std::thread(std::move(body));
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
}

}  // namespace

RunEnvironment process_environment() {
    RunEnvironment environment;
    environment.write_out = [](std::string_view text) { return write_all(STDOUT_FILENO, text); };
    environment.write_err = [](std::string_view text) { return write_all(STDERR_FILENO, text); };
    environment.get_env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
    environment.available_parallelism = processors_available;
    environment.start_thread = start_thread;
    // isatty returns 1 only for a terminal and 0 otherwise, so any other result counts as not a
    // terminal.
    environment.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    return environment;
}

}  // namespace runner

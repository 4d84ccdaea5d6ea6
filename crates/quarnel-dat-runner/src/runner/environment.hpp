#pragma once

// Everything a run touches outside itself: output streams, environment,
// processor count, thread creation, terminal detection and the long-running
// threshold. Unit tests drive a run in process with their own; run_main wires
// in the process's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace runner {

struct RunEnvironment {
    /// Writes all of the text; returns 0 or an errno value.
    std::function<int(std::string_view)> write_out;
    std::function<int(std::string_view)> write_err;
    /// The raw bytes of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(const char* name)> get_env;
    /// Processors available to the process, or nothing when unknown.
    std::function<std::optional<std::size_t>()> available_parallelism;
    /// Starts `body` on a new thread stored in `thread`; returns 0 or an errno
    /// value (EAGAIN: a temporary shortage).
    std::function<int(std::thread& thread, std::function<void()> body)> start_thread;
    bool stdout_is_terminal = false;
    /// A check running this long is announced once (with more than one worker).
    std::chrono::steady_clock::duration long_running_after = std::chrono::seconds(60);
};

/// The process's real streams (standard output and error), environment,
/// processors, threads and terminal.
RunEnvironment process_environment();

}  // namespace runner

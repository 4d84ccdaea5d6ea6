#pragma once

// Writing text out: the one write loop, and the run's two streams.

#include <mutex>
#include <string_view>

#include "runner/environment.hpp"

namespace runner {

/// Writes all of `text` to `fd`, retrying interrupted and partial writes;
/// returns 0 or an errno value.
int write_all(int fd, std::string_view text);

/// The run's standard output and standard error, one writer at a time (checks
/// with capture off write through them from their own threads). Once standard
/// output has failed nothing more is written to it, and the run ends with the
/// error.
class Streams {
  public:
    explicit Streams(const RunEnvironment& environment) : environment_(environment) {}

    /// False once standard output has failed (now or before).
    bool out(std::string_view text);
    /// Standard error is the last resort; a failure there has no one to tell.
    void err(std::string_view text);
    /// 0, or the errno value standard output failed with.
    int out_error();

  private:
    const RunEnvironment& environment_;
    std::mutex mutex_;
    int out_error_ = 0;
};

}  // namespace runner

/*
 * Writes text to a file descriptor until every byte is taken, and puts the run's two streams
 * behind one mutex so that writers on different threads take turns. The first error on standard
 * output is kept, so later writes to it are skipped and callers can ask for that error at the end.
 */
#include "runner/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace runner {

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // One call may take only part of the text, so the loop keeps going until the view is
        // empty.
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            // No progress and no reason given: stop rather than spin.
            return EIO;
        }
        // A partial write drops only what was taken. For example, 10 bytes with 4 written leaves 6
        // bytes for the next pass.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

bool Streams::out(std::string_view text) {
    const std::lock_guard lock(mutex_);
    // Once an error is stored, nothing more reaches standard output and the stored error stays.
    if (out_error_ == 0) {
        out_error_ = environment_.write_out(text);
    }
    return out_error_ == 0;
}

void Streams::err(std::string_view text) {
    const std::lock_guard lock(mutex_);
    (void)environment_.write_err(text);
}

int Streams::out_error() {
    const std::lock_guard lock(mutex_);
    return out_error_;
}

}  // namespace runner

#pragma once

// The progress line of long subcommands: "verify: 1200 of 40000 files" on
// standard error, redrawn at most ten times a second by a thread of its own
// and cleared at the end. Workers only bump a counter.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quarnel_cli {

class Progress {
  public:
    /// Draws nothing at all unless `enabled` (standard error is a terminal
    /// and the user did not ask for quiet).
    Progress(std::FILE* err, bool enabled, std::string label, std::size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(std::size_t count = 1) noexcept {
        done_.fetch_add(count, std::memory_order_relaxed);
    }
    /// Writes `line` (with its newline) to standard error, clearing the
    /// progress line first so the two do not run into each other.
    void print(std::string_view line);
    /// Stops redrawing and clears the line; called by the destructor too.
    void finish();

  private:
    void run();
    void draw_locked();
    void clear_locked();

    std::FILE* err_;
    bool enabled_;
    std::string label_;
    std::size_t total_;
    std::atomic<std::size_t> done_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace quarnel_cli

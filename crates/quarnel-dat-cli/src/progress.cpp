/*
 * Draws a one-line counter on the error stream and keeps it current. The constructor draws it once
 * and starts a thread that redraws it every 100 ms until finish sets stopping_ and wakes it. Every
 * write happens under mutex_, so print can erase the line before writing its own text, and shown_
 * records whether there is a line to erase.
 */
#include "progress.hpp"

#include <chrono>

namespace quarnel_cli {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(std::FILE* err, bool enabled, std::string label, std::size_t total)
    : err_(err), enabled_(enabled), label_(std::move(label)), total_(total) {
    if (enabled_) {
        // Drawn at once, so that even a short run shows what it did.
        draw_locked();
        thread_ = std::thread([this] { run(); });
    }
}

Progress::~Progress() {
    finish();
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; }))
        draw_locked();
}

void Progress::draw_locked() {
    std::fprintf(err_, "\r%s: %zu of %zu files\033[K", label_.c_str(),
                 done_.load(std::memory_order_relaxed), total_);
    std::fflush(err_);
    shown_ = true;
}

void Progress::clear_locked() {
    if (shown_) {
        std::fputs("\r\033[K", err_);
        std::fflush(err_);
        shown_ = false;
    }
}

void Progress::print(std::string_view line) {
    std::lock_guard lock(mutex_);
    clear_locked();
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fputc('\n', err_);
    std::fflush(err_);
}

void Progress::finish() {
    // When disabled, no thread was started, so this returns at once; a second call, such as the
    // destructor's after an explicit finish, also returns here.
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    clear_locked();
}

}  // namespace quarnel_cli

#pragma once

// Work on many items by several threads, with the results handed on in item
// order: `extract` and `verify` report in ascending id order whatever
// thread finished first.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quarnel_cli {

/// Runs `work(i)` for every i in [0, count) on `jobs` threads (the calling
/// thread among them) and hands each result to `deliver(i, result)` in
/// ascending i, one at a time. Workers run at most `window` items ahead of
/// the next one to deliver, so few results are held at once. `deliver`
/// returns false to stop: nothing after that item is delivered or started.
/// Neither `work` nor `deliver` may throw.
template <class Result, class Work, class Deliver>
void run_in_order(std::size_t count, unsigned jobs, std::size_t window, Work&& work,
                  Deliver&& deliver) {
    if (jobs <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!deliver(i, work(i)))
                return;
        }
        return;
    }

    std::mutex mutex;
    std::condition_variable room;
    std::vector<std::optional<Result>> ring(window);
    std::size_t next_claim = 0;
    std::size_t next_delivery = 0;
    bool stopped = false;

    const auto worker = [&] {
        std::unique_lock lock(mutex);
        while (true) {
            room.wait(lock, [&] {
                return stopped || next_claim >= count || next_claim < next_delivery + window;
            });
            if (stopped || next_claim >= count)
                return;
            const std::size_t i = next_claim++;
            lock.unlock();
            Result result = work(i);
            lock.lock();
            if (stopped)
                return;
            ring[i % window].emplace(std::move(result));
            if (i != next_delivery)
                continue;
            while (next_delivery < count && ring[next_delivery % window]) {
                std::optional<Result>& slot = ring[next_delivery % window];
                const bool go_on = deliver(next_delivery, std::move(*slot));
                slot.reset();
                ++next_delivery;
                if (!go_on) {
                    stopped = true;
                    break;
                }
            }
            room.notify_all();
        }
    };

    std::vector<std::jthread> threads;
    const std::size_t helpers = std::min<std::size_t>(jobs, count) - 1;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: fewer do the work
        }
    }
    worker();
}

}  // namespace quarnel_cli

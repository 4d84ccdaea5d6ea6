#pragma once

// What the systems' layers (os_posix.cpp, os_windows.cpp) share about the
// temporary files an interruption removes: the states of the fixed table
// that names them, taking and giving back a slot, and the random part of a
// temporary name. Internal to those two files.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace quarnel_cli::os::slots {

// A slot's state tells the interruption's handler what it may do with it:
//
//   kFree      unused
//   kReserved  taken by a thread that is filling in the name; no file yet
//   kCreating  the file is being created; the handler waits until it is
//              kLive or back
//   kLive      the file exists under the name; the handler takes it
//              (kReaping) and removes it
//   kReaping   taken by the handler; never used again
//
// The owner removes or renames the file before it gives the slot back, so a
// file is never left without a slot that names it.
enum State : int { kFree, kReserved, kCreating, kLive, kReaping };

/// A free slot of `table`, now kReserved; -1 when all are taken.
template <class Slot, std::size_t N>
int reserve(Slot (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        int expected = kFree;
        if (table[i].state.compare_exchange_strong(expected, kReserved))
            return static_cast<int>(i);
    }
    return -1;
}

/// Gives the slot back once its file is gone; a slot the handler took stays taken.
template <class Slot, std::size_t N>
void release(Slot (&table)[N], int slot) {
    int expected = kLive;
    table[slot].state.compare_exchange_strong(expected, kFree);
}

/// Eight letters and digits, different in every thread and run.
template <class Char>
void random_suffix(Char* out) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::uint64_t state = [] {
        std::random_device device;
        std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        seed ^=
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
        return seed | 1U;
    }();
    for (int i = 0; i < 8; ++i) {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t value = state * 0x2545F4914F6CDD1DULL;
        out[i] = static_cast<Char>(kAlphabet[(value >> 32) % (sizeof kAlphabet - 1)]);
    }
}

}  // namespace quarnel_cli::os::slots

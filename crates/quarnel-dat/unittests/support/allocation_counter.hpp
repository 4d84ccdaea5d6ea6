#pragma once

// Counts every allocation of the program that links allocation_counter.cpp.
// That file replaces each form of the global operator new and delete with one
// that counts on top of malloc (which the sanitizers still check), so it
// belongs in a test program of its own: every suite linked with it runs on
// the counting allocator.

#include <cstddef>

namespace quarnel_test {

/// What operator new handed out over one stretch of work: the peak of live
/// bytes above those already live when the stretch began, and the largest
/// single block asked for. The counts are the program's, so one watch at a
/// time: starting a watch restarts them.
class AllocationWatch {
  public:
    AllocationWatch() { restart(); }

    /// Begins a new stretch from here.
    void restart();

    std::size_t peak() const;
    std::size_t largest() const;

  private:
    std::size_t base_ = 0;
};

}  // namespace quarnel_test

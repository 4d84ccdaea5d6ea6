#include "support/allocation_counter.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

struct Tally {
    std::atomic<std::size_t> live{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<std::size_t> largest{0};
};
// Ready before any constructor runs, so allocations made before main count too.
constinit Tally tally;

void raise_to(std::atomic<std::size_t>& slot, std::size_t value) {
    std::size_t seen = slot.load(std::memory_order_relaxed);
    while (value > seen && !slot.compare_exchange_weak(seen, value)) {
    }
}

// Live bytes are counted by the allocator's own size of each block, so that
// a free subtracts exactly what its allocation added.
void* counted(void* p, std::size_t requested) noexcept {
    if (p == nullptr)
        return nullptr;
    raise_to(tally.largest, requested);
    const std::size_t size = malloc_usable_size(p);
    raise_to(tally.peak, tally.live.fetch_add(size) + size);
    return p;
}

void uncount(void* p) noexcept {
    if (p != nullptr) {
        tally.live.fetch_sub(malloc_usable_size(p));
        std::free(p);
    }
}

void* allocate(std::size_t size) noexcept {
    return counted(std::malloc(size == 0 ? 1 : size), size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* p = nullptr;
    if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0)
        return nullptr;
    return counted(p, size);
}

void* or_throw(void* p) {
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

}  // namespace

namespace quarnel_test {

void AllocationWatch::restart() {
    base_ = tally.live.load();
    tally.peak = base_;
    tally.largest = 0;
}

std::size_t AllocationWatch::peak() const {
    return tally.peak.load() - base_;
}

std::size_t AllocationWatch::largest() const {
    return tally.largest.load();
}

}  // namespace quarnel_test

void* operator new(std::size_t size) {
    return or_throw(allocate(size));
}
void* operator new[](std::size_t size) {
    return or_throw(allocate(size));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return or_throw(allocate_aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return or_throw(allocate_aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void operator delete(void* p) noexcept {
    uncount(p);
}
void operator delete[](void* p) noexcept {
    uncount(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncount(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    uncount(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    uncount(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    uncount(p);
}

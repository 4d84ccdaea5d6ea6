/*
 * Replaces the global operator new and delete so that every heap allocation in the test program
 * updates one shared tally of live bytes, peak live bytes and the largest single request. Each
 * form of new goes through allocate or allocate_aligned into counted, and each form of delete goes
 * through uncount or uncount_aligned, which subtract the same allocator-reported block size that
 * was added. AllocationWatch::restart takes the current live count as a baseline and resets peak
 * and largest, so peak() and largest() describe only allocations made after the latest restart.
 * The counters are atomics, so threads may allocate concurrently; restart's three stores are
 * separate steps, not one atomic update.
 */
#include "support/allocation_counter.hpp"

#include <malloc.h>  // malloc_usable_size; on Windows _msize

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// live is the sum of the allocator's usable sizes of outstanding blocks, peak is the highest value
// live has reached, and largest is the biggest size a caller asked for, which can be smaller than
// the block it got.
struct Tally {
    std::atomic<std::size_t> live{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<std::size_t> largest{0};
};
// Ready before any constructor runs, so allocations made before main count too.
constinit Tally tally;

// Keeps slot at the maximum of its value and value without a lock: a failed compare_exchange_weak
// reloads seen, and the loop ends once value is no longer greater. With slot at 100 and two
// threads raising to 150 and 120, slot ends at 150 whatever the order.
void raise_to(std::atomic<std::size_t>& slot, std::size_t value) {
    std::size_t seen = slot.load(std::memory_order_relaxed);
    while (value > seen && !slot.compare_exchange_weak(seen, value)) {
    }
}

#ifdef _WIN32

// Windows has no posix_memalign, and its _aligned_malloc no size query
// here: an over-aligned block is carved out of a larger malloc block, whose
// address sits just below it.
struct AlignedHeader {
    void* block;
};

void* counted(void* p, std::size_t requested) noexcept {
    if (p == nullptr)
        return nullptr;
    raise_to(tally.largest, requested);
    const std::size_t size = _msize(p);
    // fetch_add returns the total before this block, so adding size gives the new live total: with
    // 1000 live and a 40-byte block, the peak candidate is 1040.
    raise_to(tally.peak, tally.live.fetch_add(size) + size);
    return p;
}

void uncount(void* p) noexcept {
    if (p != nullptr) {
        tally.live.fetch_sub(_msize(p));
        std::free(p);
    }
}

// The header sits directly below the aligned address, so stepping back one AlignedHeader recovers
// the malloc block to measure and free.
void uncount_aligned(void* p, std::align_val_t) noexcept {
    if (p != nullptr)
        uncount((static_cast<AlignedHeader*>(p) - 1)->block);
}

// The block is over-allocated by one alignment plus a header so that an aligned address with room
// for the header below it always fits. With an 8-byte header, align 64 and malloc returning
// 0x1008, start is 0x1010, aligned rounds up to 0x1040, and the header at 0x1038 stores 0x1008.
// The size check makes an overflowing request return null instead of wrapping.
void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    const std::size_t extra = align + sizeof(AlignedHeader);
    if (size > SIZE_MAX - extra)
        return nullptr;
    // The whole padded block is counted as live, but largest records only the size the caller
    // asked for.
    void* block = counted(std::malloc(size + extra), size);
    if (block == nullptr)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(AlignedHeader);
    const std::uintptr_t aligned = (start + align - 1) / align * align;
    auto* header = reinterpret_cast<AlignedHeader*>(aligned) - 1;
    header->block = block;
    return reinterpret_cast<void*>(aligned);
}

#else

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

// posix_memalign's blocks are freed and measured like malloc's.
void uncount_aligned(void* p, std::align_val_t) noexcept {
    uncount(p);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    // posix_memalign needs an alignment that is at least sizeof(void*), hence the max.
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* p = nullptr;
    // A zero-byte request is raised to 1 so a real block is returned, while largest still records
    // 0.
    if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0)
        return nullptr;
    return counted(p, size);
}

#endif

void* allocate(std::size_t size) noexcept {
    // new of zero bytes must still yield a usable pointer, so malloc is asked for one byte; the
    // tally records the requested 0 as the size.
    return counted(std::malloc(size == 0 ? 1 : size), size);
}

// The throwing forms of new report exhaustion with std::bad_alloc here; the nothrow forms skip
// this and return null.
void* or_throw(void* p) {
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

}  // namespace

namespace quarnel_test {

void AllocationWatch::restart() {
    base_ = tally.live.load();
    // Peak is reset to the baseline so that peak() starts from 0 after a restart.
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
// The size hint is ignored because uncount measures the block itself.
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
// Aligned deletes must take this path: on Windows the pointer is offset inside its malloc block
// and cannot be passed to free directly.
void operator delete(void* p, std::align_val_t alignment) noexcept {
    uncount_aligned(p, alignment);
}
void operator delete[](void* p, std::align_val_t alignment) noexcept {
    uncount_aligned(p, alignment);
}
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept {
    uncount_aligned(p, alignment);
}
void operator delete[](void* p, std::size_t, std::align_val_t alignment) noexcept {
    uncount_aligned(p, alignment);
}
void operator delete(void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    uncount_aligned(p, alignment);
}
void operator delete[](void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    uncount_aligned(p, alignment);
}

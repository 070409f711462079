// SPDX-License-Identifier: Apache-2.0
#include "allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace faults {

namespace {
// Replaces the program's global new and delete so that one chosen large allocation throws
// std::bad_alloc while the others go to the C allocator. A test arms a countdown shared by the
// threads; each large request from a thread that is not exempt lowers it, and the one that finds
// it at zero fails. Forms without an alignment go through allocate, aligned ones through
// allocateAligned, which takes no part in the countdown. Both return memory that free accepts, so
// every delete form is a plain free.
std::atomic<long> largeUntilFailure{-1};
thread_local bool exempt = false;
} // namespace

void failLargeAllocation(long nth) {
    largeUntilFailure = nth;
}

bool largeAllocationFailed() {
    return largeUntilFailure < -1;
}

ExemptFromAllocationFaults::ExemptFromAllocationFaults() {
    exempt = true;
}
ExemptFromAllocationFaults::~ExemptFromAllocationFaults() {
    exempt = false;
}

} // namespace faults

// The replaceable allocation functions, every form of them: a sanitizer's runtime brings its own
// of each form not replaced here, and memory must go back to the allocator it came from.
namespace {
// Armed with 2, the first two large requests lower the count to 0 and pass; the third gets 0 back
// from fetch_sub and throws. Only one thread can get that 0, so threads racing here do not both
// fail.
void* allocate(std::size_t size) {
    using namespace faults;
    // Once the chosen allocation has failed the count goes below -1 and nothing more fails.
    if (size >= kLargeAllocation && !exempt && largeUntilFailure.load(std::memory_order_relaxed) >= 0 &&
        largeUntilFailure.fetch_sub(1) == 0) {
        // fetch_sub has just left -1, the value for "nothing armed"; -2 is what lets
        // largeAllocationFailed tell the two apart.
        largeUntilFailure = -2;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for memory running out.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    std::size_t align = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
    // 64 become (20 + 63) / 64 * 64 = 64.
    if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}

#include "allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace faults {

namespace {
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

// The replaceable allocation functions; the array and no-throw forms call these.
void* operator new(std::size_t size) {
    using namespace faults;
    // Once the chosen allocation has failed the count goes below -1 and nothing more fails.
    if (size >= kLargeAllocation && !exempt && largeUntilFailure.load(std::memory_order_relaxed) >= 0 &&
        largeUntilFailure.fetch_sub(1) == 0) {
        largeUntilFailure = -2;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

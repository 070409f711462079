// SPDX-License-Identifier: Apache-2.0
#pragma once
// Memory running out, for the server's tests: the test executable replaces the global operator
// new, and a test can make a chosen large allocation of the server's threads fail with
// std::bad_alloc, as it would when memory is gone.

#include <cstddef>

namespace faults {

// Allocations of this size or more count; smaller ones always succeed.
inline constexpr std::size_t kLargeAllocation = 16384;

// The `nth` large allocation from now (0: the next) made by a thread that is not exempt fails;
// -1: none does.
void failLargeAllocation(long nth);
// Whether that allocation has failed.
bool largeAllocationFailed();

// While alive, the calling thread's allocations never fail (the test's own).
class ExemptFromAllocationFaults {
  public:
    ExemptFromAllocationFaults();
    ~ExemptFromAllocationFaults();
    ExemptFromAllocationFaults(const ExemptFromAllocationFaults&) = delete;
    ExemptFromAllocationFaults& operator=(const ExemptFromAllocationFaults&) = delete;
};

} // namespace faults

// SPDX-License-Identifier: Apache-2.0
#include "memory_faults.h"

#include <cstdlib>
#include <new>

namespace faults {
namespace {
bool memoryGone = false;
} // namespace

void runOutOfMemory() {
    memoryGone = true;
}

} // namespace faults

// Replaced here, in a file of their own, so that no test's code is compiled beside them.
void* operator new(std::size_t size) {
    if (!faults::memoryGone) {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

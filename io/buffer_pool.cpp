// SPDX-License-Identifier: Apache-2.0
#include "io/buffer_pool.h"

#include <sys/mman.h>

#include <array>
#include <new>
#include <utility>

#include "io/slab_pool.h"

namespace io {

namespace {

// Sizes in steps of 64 bytes, each a pool of its own. What is given back is kept for the
// connections to come, until the thread has none of that size out after a burst and releases
// them all.
constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = kBlockBytes / kClassBytes;
static_assert(kBlockBytes <= SlabPool::kMostBlockBytes);

template <std::size_t... Class>
constexpr std::array<SlabPool, kClasses> makeClasses(std::index_sequence<Class...>) {
    return {SlabPool((Class + 1) * kClassBytes)...};
}

// A thread that ends with memory still out leaves the runs of those sizes mapped.
struct Pool {
    std::array<SlabPool, kClasses> classes = makeClasses(std::make_index_sequence<kClasses>());
    ~Pool() { releasePool(); }
};

constinit thread_local Pool pool;

SlabPool& classOf(std::size_t size) {
    return pool.classes[(size + kClassBytes - 1) / kClassBytes - 1];
}

} // namespace

void* takeBytes(std::size_t size) {
    if (size <= kBlockBytes) return classOf(size).take();
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
}

void giveBytes(void* bytes, std::size_t size) noexcept {
    if (size <= kBlockBytes)
        classOf(size).give(bytes);
    else if (bytes != nullptr)
        ::munmap(bytes, size);
}

void releasePool() noexcept {
    for (SlabPool& sizeClass : pool.classes)
        sizeClass.release();
}

} // namespace io

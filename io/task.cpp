// SPDX-License-Identifier: Apache-2.0
#include "io/task.h"

#include <array>
#include <utility>

#include "io/slab_pool.h"

namespace io {

namespace {

// Size classes of 64 bytes up to 4 KiB; larger frames go to the heap directly. Frames freed are
// kept for the coroutines to come, until the thread has none out again after a burst and
// releases them all.
constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 64;
static_assert(kClassBytes * kClasses <= SlabPool::kMostBlockBytes);

template <std::size_t... Class>
constexpr std::array<SlabPool, kClasses> makeClasses(std::index_sequence<Class...>) {
    return {SlabPool((Class + 1) * kClassBytes)...};
}

// A thread that ends with frames still out leaves the runs of their sizes mapped.
struct FramePool {
    std::array<SlabPool, kClasses> classes = makeClasses(std::make_index_sequence<kClasses>());
    ~FramePool() { releaseAll(); }
    void releaseAll() noexcept {
        for (SlabPool& sizeClass : classes)
            sizeClass.release();
    }
};

constinit thread_local FramePool pool;

std::size_t classOf(std::size_t size) { return (size + kClassBytes - 1) / kClassBytes - 1; }

} // namespace

void* allocateFrame(std::size_t size) {
    std::size_t c = classOf(size);
    if (c >= kClasses) return ::operator new(size);
    return pool.classes[c].take();
}

void freeFrame(void* frame, std::size_t size) noexcept {
    std::size_t c = classOf(size);
    if (c >= kClasses) {
        ::operator delete(frame);
        return;
    }
    pool.classes[c].give(frame);
}

void releaseFrames() noexcept {
    pool.releaseAll();
}

} // namespace io

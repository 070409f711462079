#include "io/task.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>

namespace io {

namespace {

// Size classes of 64 bytes up to 4 KiB; larger frames go to the heap directly.
constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 64;
// Blocks kept per class once freed: enough for a busy worker's coroutine chains (as many as it
// has in use), small enough that a burst of connections does not pin memory for ever.
constexpr std::size_t kKeptPerClass = 1024;
constexpr std::size_t kKeptWhenIdle = 16;

struct FreeBlock {
    FreeBlock* next;
};

struct FramePool {
    std::array<FreeBlock*, kClasses> heads{};
    std::array<std::size_t, kClasses> counts{};
    std::array<std::ptrdiff_t, kClasses> inUse{}; // on this thread

    ~FramePool() {
        for (FreeBlock* head : heads) {
            while (head) {
                FreeBlock* next = head->next;
                ::operator delete(head);
                head = next;
            }
        }
    }
};

thread_local FramePool pool;

std::size_t classOf(std::size_t size) { return (size + kClassBytes - 1) / kClassBytes - 1; }

} // namespace

void* allocateFrame(std::size_t size) {
    std::size_t c = classOf(size);
    if (c >= kClasses) return ::operator new(size);
    ++pool.inUse[c];
    if (FreeBlock* block = pool.heads[c]) {
        pool.heads[c] = block->next;
        --pool.counts[c];
        return block;
    }
    return ::operator new((c + 1) * kClassBytes);
}

void freeFrame(void* frame, std::size_t size) noexcept {
    std::size_t c = classOf(size);
    if (c >= kClasses) {
        ::operator delete(frame);
        return;
    }
    --pool.inUse[c];
    auto keep = static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(pool.inUse[c], kKeptWhenIdle, static_cast<std::ptrdiff_t>(kKeptPerClass)));
    if (pool.counts[c] >= keep) {
        ::operator delete(frame);
        while (pool.counts[c] > keep) {
            FreeBlock* extra = pool.heads[c];
            pool.heads[c] = extra->next;
            --pool.counts[c];
            ::operator delete(extra);
        }
        return;
    }
    auto* block = static_cast<FreeBlock*>(frame);
    block->next = pool.heads[c];
    pool.heads[c] = block;
    ++pool.counts[c];
}

std::size_t keptFrames() noexcept {
    std::size_t n = 0;
    for (std::size_t count : pool.counts)
        n += count;
    return n;
}

} // namespace io

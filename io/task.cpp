#include "io/task.h"

#include <array>
#include <cstdlib>

namespace io {

namespace {

// Size classes of 64 bytes up to 4 KiB; larger frames go to the heap directly.
constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 64;
// Blocks kept per class once freed: enough for a busy worker's coroutine chains, small enough
// that a burst of connections does not pin memory for ever.
constexpr std::size_t kKeptPerClass = 1024;

struct FreeBlock {
    FreeBlock* next;
};

struct FramePool {
    std::array<FreeBlock*, kClasses> heads{};
    std::array<std::size_t, kClasses> counts{};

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
    if (FreeBlock* block = pool.heads[c]) {
        pool.heads[c] = block->next;
        --pool.counts[c];
        return block;
    }
    return ::operator new((c + 1) * kClassBytes);
}

void freeFrame(void* frame, std::size_t size) noexcept {
    std::size_t c = classOf(size);
    if (c >= kClasses || pool.counts[c] >= kKeptPerClass) {
        ::operator delete(frame);
        return;
    }
    auto* block = static_cast<FreeBlock*>(frame);
    block->next = pool.heads[c];
    pool.heads[c] = block;
    ++pool.counts[c];
}

void releaseFrames() noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (FreeBlock* block = pool.heads[c]) {
            pool.heads[c] = block->next;
            ::operator delete(block);
        }
        pool.counts[c] = 0;
    }
}

} // namespace io

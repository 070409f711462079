// SPDX-License-Identifier: Apache-2.0
#include "io/slab_pool.h"

#include <sys/mman.h>

#include <new>

namespace io {

namespace {
// Where a run's first block starts: after the link to the next run, padded to 64 bytes.
constexpr std::size_t kRunHeaderBytes = 64;
// Serves blocks from the list of returned ones first, then from the unused part of the newest run,
// and maps a new run only when both are exhausted. give() links a block through its own first
// bytes, overwriting what was there. The count of blocks out decides whether release() may unmap.
static_assert(SlabPool::kRunBytes - kRunHeaderBytes >= SlabPool::kMostBlockBytes);
} // namespace

void* SlabPool::take() {
    if (FreeBlock* block = free_) {
        free_ = block->next;
        ++out_;
        return block;
    }
    if (static_cast<std::size_t>(freshEnd_ - fresh_) < blockBytes_) {
        void* mapped = ::mmap(nullptr, kRunBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto* run = static_cast<Run*>(mapped);
        run->next = runs_;
        runs_ = run;
        char* start = static_cast<char*>(mapped);
        fresh_ = start + kRunHeaderBytes;
        // Cut to whole blocks: of 65472 bytes, 4096-byte blocks use 15 and leave the rest unused.
        freshEnd_ = fresh_ + (kRunBytes - kRunHeaderBytes) / blockBytes_ * blockBytes_;
    }
    void* block = fresh_;
    fresh_ += blockBytes_;
    ++out_;
    return block;
}

void SlabPool::give(void* block) noexcept {
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = free_;
    free_ = freed;
    --out_;
}

bool SlabPool::release() noexcept {
    if (out_ != 0) return false;
    while (Run* run = runs_) {
        // The link lies inside the run, so it is read before the unmapping.
        runs_ = run->next;
        ::munmap(run, kRunBytes);
    }
    free_ = nullptr;
    fresh_ = freshEnd_ = nullptr;
    return true;
}

} // namespace io

// SPDX-License-Identifier: Apache-2.0
#pragma once
// A pool of blocks of one size for one thread, carved from runs of pages that it maps from the
// kernel itself. Blocks given back are kept for the next take. Once no block is out, release()
// unmaps every run: the memory of a burst goes back to the system whole, and none of it is left
// scattered over the heap among other allocations, keeping their pages resident.
//
// A block is given back to the pool it came from, on that pool's thread. The pool itself
// unmaps nothing when it goes: its owner calls release() first (a pool is trivially destroyed,
// so that an array of them can be built at compile time).

#include <cstddef>

namespace io {

class SlabPool {
  public:
    // `blockBytes`: a multiple of 16, at most kMostBlockBytes.
    explicit constexpr SlabPool(std::size_t blockBytes) noexcept : blockBytes_(blockBytes) {}
    SlabPool(const SlabPool&) = delete;
    SlabPool& operator=(const SlabPool&) = delete;

    // A block of blockBytes, aligned to 16; throws std::bad_alloc when no pages can be mapped.
    void* take();
    void give(void* block) noexcept;
    // Unmaps every run, when no block is out; returns whether it did.
    bool release() noexcept;

    static constexpr std::size_t kRunBytes = 64 * 1024;
    static constexpr std::size_t kMostBlockBytes = 4096;

  private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct Run {
        Run* next;
    };

    std::size_t blockBytes_;
    std::size_t out_ = 0;
    FreeBlock* free_ = nullptr;
    Run* runs_ = nullptr;
    // The part of the newest run never handed out: its pages are touched only once used.
    char* fresh_ = nullptr;
    char* freshEnd_ = nullptr;
};

} // namespace io

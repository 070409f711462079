// SPDX-License-Identifier: Apache-2.0
#pragma once
// The calling thread's pool of memory for what connections hold: the blocks they read into and
// write from, the copies of io_uring sends in flight, and coroutine frames, in sizes up to a
// 4096-byte block; and the rare larger buffer (a head or an output that outgrows its block),
// which is mapped from the kernel for itself and unmapped when it is given back, so that none of
// it stays behind in the heap. A connection takes its blocks when bytes arrive and gives them
// back when it goes idle, so an idle connection holds none. Memory goes back on the thread that
// took it, with the size it was taken with.

#include <cstddef>

namespace io {

inline constexpr std::size_t kBlockBytes = 4096;

// `size` bytes (at least 1), aligned to 16; throws std::bad_alloc when no pages can be mapped.
void* takeBytes(std::size_t size);
void giveBytes(void* bytes, std::size_t size) noexcept;

inline char* takeBlock() {
    return static_cast<char*>(takeBytes(kBlockBytes));
}
inline void giveBlock(char* block) noexcept {
    if (block) giveBytes(block, kBlockBytes);
}

// Gives back to the system the memory the calling thread's pool keeps, for each size of which
// none is out: after a burst that left far more than the thread is likely to need again.
void releasePool() noexcept;

} // namespace io

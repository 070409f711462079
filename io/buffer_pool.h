// SPDX-License-Identifier: Apache-2.0
#pragma once
// The calling thread's pool of memory in sizes up to a 4096-byte block: the blocks connections
// read into and write from, the copies of io_uring sends in flight, and coroutine frames. A
// connection takes its blocks when bytes arrive and gives them back when it goes idle, so an idle
// connection holds none. Memory goes back on the thread that took it, with the size it was taken
// with.

#include <cstddef>

namespace io {

inline constexpr std::size_t kBlockBytes = 4096;

// `size` bytes, 1 to kBlockBytes, aligned to 16; throws std::bad_alloc when no pages can be mapped.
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

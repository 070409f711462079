// SPDX-License-Identifier: Apache-2.0
#pragma once
// Per-thread pool of the 4096-byte blocks that connections read into and write from. A
// connection takes its blocks when bytes arrive and gives them back when it goes idle, so an
// idle connection holds none. A block goes back on the thread that took it.

#include <cstddef>

namespace io {

inline constexpr std::size_t kBlockBytes = 4096;

char* takeBlock();
void giveBlock(char* block) noexcept;
// Gives the memory of every block the calling thread's pool keeps back to the system, after a
// burst that left far more of them than the thread is likely to need again; does nothing while
// any of its blocks is still out.
void releaseBlocks() noexcept;

} // namespace io

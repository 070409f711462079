// SPDX-License-Identifier: Apache-2.0
#include "io/buffer_pool.h"

#include "io/slab_pool.h"

namespace io {

namespace {

// Blocks given back are kept for the connections to come, until the thread has none out again
// after a burst and releases them all. A thread that ends with blocks still out leaves its runs
// mapped.
struct BlockPool {
    SlabPool blocks{kBlockBytes};
    ~BlockPool() { blocks.release(); }
};

constinit thread_local BlockPool pool;

} // namespace

char* takeBlock() {
    return static_cast<char*>(pool.blocks.take());
}

void giveBlock(char* block) noexcept {
    if (block) pool.blocks.give(block);
}

void releaseBlocks() noexcept {
    pool.blocks.release();
}

} // namespace io

// SPDX-License-Identifier: Apache-2.0
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "io/slab_pool.h"

namespace io {
namespace {

// Whether the page holding `address` is mapped at all.
bool mapped(const void* address) {
    auto page = reinterpret_cast<std::uintptr_t>(address) & ~(static_cast<std::uintptr_t>(::getpagesize()) - 1);
    unsigned char resident = 0;
    return ::mincore(reinterpret_cast<void*>(page), 1, &resident) == 0 || errno != ENOMEM;
}

// Blocks of several runs, of the smallest and the largest size: each is aligned, none overlaps
// another, each keeps what was written into it, and a block given back is the next one taken.
TEST(SlabPool, BlocksOverManyRunsAreDistinctAlignedAndReused) {
    for (std::size_t bytes : {std::size_t{64}, SlabPool::kMostBlockBytes}) {
        SCOPED_TRACE(bytes);
        SlabPool pool(bytes);
        std::size_t count = 3 * SlabPool::kRunBytes / bytes;
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            auto* block = static_cast<char*>(pool.take());
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
            std::memset(block, static_cast<int>(i % 251), bytes);
            blocks.push_back(block);
        }
        std::set<char*> starts(blocks.begin(), blocks.end());
        EXPECT_EQ(starts.size(), count);
        for (auto it = starts.begin(); std::next(it) != starts.end(); ++it)
            EXPECT_GE(static_cast<std::size_t>(*std::next(it) - *it), bytes);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(blocks[i][bytes - 1], static_cast<char>(i % 251)) << "block " << i;

        pool.give(blocks[7]);
        EXPECT_EQ(pool.take(), blocks[7]);
        for (char* block : blocks)
            pool.give(block);
        EXPECT_TRUE(pool.release());
    }
}

// The runs go back to the system only once every block is back: one block still out keeps them
// all, and the pool goes on serving from them.
TEST(SlabPool, ReleaseUnmapsTheRunsOnlyWhenNoBlockIsOut) {
    SlabPool pool(256);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 2 * SlabPool::kRunBytes / 256; ++i)
        blocks.push_back(pool.take());
    for (std::size_t i = 1; i < blocks.size(); ++i)
        pool.give(blocks[i]);

    EXPECT_FALSE(pool.release());
    for (void* block : blocks)
        EXPECT_TRUE(mapped(block));
    void* again = pool.take();
    EXPECT_NE(again, blocks[0]);
    pool.give(again);

    pool.give(blocks[0]);
    EXPECT_TRUE(pool.release());
    for (void* block : blocks)
        EXPECT_FALSE(mapped(block));
    // Released, it maps runs anew as blocks are taken.
    void* fresh = pool.take();
    std::memset(fresh, 1, 256);
    pool.give(fresh);
}

} // namespace
} // namespace io

// SPDX-License-Identifier: Apache-2.0
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "io/buffer_pool.h"

namespace io {
namespace {

bool mapped(const void* address) {
    auto page =
        reinterpret_cast<std::uintptr_t>(address) & ~(static_cast<std::uintptr_t>(::getpagesize()) - 1);
    unsigned char resident = 0;
    return ::mincore(reinterpret_cast<void*>(page), 1, &resident) == 0 || errno != ENOMEM;
}

// Sizes at the edges of the pool's steps: memory given back is taken again by a size of the same
// step and by no other, and each piece holds its whole size (a step too small would overlap the
// next piece, which the sanitizer builds and the last byte's check catch).
TEST(BufferPool, MemoryGivenBackIsReusedWithinItsSizeStepOnly) {
    struct Row {
        std::size_t given;
        std::size_t taken;
        bool same;
    };
    const Row rows[] = {
        {1, 64, true},
        {64, 65, false},
        {65, 128, true},
        {4095, kBlockBytes, true},
        {kBlockBytes, 4033, true},
        {4032, kBlockBytes, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.given) + " then " + std::to_string(row.taken));
        void* given = takeBytes(row.given);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(given) % 16, 0u);
        std::memset(given, 'g', row.given);
        void* neighbour = takeBytes(row.given);
        std::memset(neighbour, 'n', row.given);
        EXPECT_EQ(static_cast<char*>(given)[row.given - 1], 'g');
        giveBytes(given, row.given);
        void* taken = takeBytes(row.taken);
        EXPECT_EQ(taken == given, row.same);
        std::memset(taken, 't', row.taken);
        giveBytes(taken, row.taken);
        giveBytes(neighbour, row.given);
    }
    releasePool();
}

// A release lets go of every size of which nothing is out, and keeps the one that is.
TEST(BufferPool, ReleaseKeepsOnlySizesStillOut) {
    char* block = takeBlock();
    void* small = takeBytes(100);
    void* kept = takeBytes(1000);
    giveBlock(block);
    giveBytes(small, 100);
    releasePool();
    EXPECT_FALSE(mapped(block));
    EXPECT_FALSE(mapped(small));
    EXPECT_TRUE(mapped(kept));
    std::memset(kept, 'k', 1000);
    giveBytes(kept, 1000);
    releasePool();
    EXPECT_FALSE(mapped(kept));
}

} // namespace
} // namespace io

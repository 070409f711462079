// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/buffer_pool.h"
#include "io/output_buffer.h"

namespace io {
namespace {

std::string pattern(std::size_t n, char first) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
    return s;
}

// Pending bytes stay whole and in order whatever the buffer does to make room: use the space
// at the end, move what is pending to the front, or grow past the pool's block.
TEST(OutputBuffer, PendingBytesSurviveEveryWayOfMakingRoom) {
    OutputBuffer out;
    std::string expected;
    auto append = [&](std::size_t n, char first) {
        std::string bytes = pattern(n, first);
        out.append(bytes);
        expected += bytes;
    };
    auto consume = [&](std::size_t n) {
        out.consume(n);
        expected.erase(0, n);
    };

    append(3000, 'a');
    consume(2000);
    append(2000, 'b'); // fits only once the pending 1000 bytes move to the front
    ASSERT_EQ(out.pending(), expected);
    append(3 * kBlockBytes, 'c'); // outgrows the block
    ASSERT_EQ(out.pending(), expected);
    consume(expected.size() - 10);
    append(100, 'd');
    ASSERT_EQ(out.pending(), expected);

    consume(expected.size());
    EXPECT_TRUE(out.empty());
    // Empty again, the buffer starts over from a block of the pool.
    append(kBlockBytes, 'e');
    EXPECT_EQ(out.pending(), expected);
}

TEST(OutputBuffer, ReserveThenCommitOnlyWhatWasWritten) {
    OutputBuffer out;
    char* at = out.reserve(64);
    std::memcpy(at, "hello", 5);
    out.commit(5);
    EXPECT_EQ(out.pending(), "hello");
    out.clear();
    EXPECT_TRUE(out.empty());
    out.release();
    out.append("again");
    EXPECT_EQ(out.pending(), "again");
}

} // namespace
} // namespace io

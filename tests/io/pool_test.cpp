// The per-thread pools keep what their thread has in use, not the most it ever had: after a
// burst, blocks and frames go back to the heap as they come back, down to a handful.

#include <gtest/gtest.h>

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <thread>
#include <vector>

#include "io/buffer_pool.h"
#include "io/task.h"

namespace io {
namespace {

constexpr std::size_t kKeptWhenIdle = 16;

// Runs `body` on a thread of its own, whose pools start empty.
template <typename Body> void onFreshThread(Body body) {
    std::thread t(body);
    t.join();
}

TEST(Pools, BlocksKeptFollowTheBlocksInUse) {
    onFreshThread([] {
        std::vector<char*> taken;
        for (int i = 0; i < 3000; ++i)
            taken.push_back(takeBlock());
        EXPECT_EQ(keptBlocks(), 0u);
        // Half come back: the pool never keeps more than are still out.
        for (int i = 0; i < 1500; ++i) {
            giveBlock(taken.back());
            taken.pop_back();
            EXPECT_LE(keptBlocks(), std::max(taken.size(), kKeptWhenIdle));
        }
        EXPECT_GT(keptBlocks(), kKeptWhenIdle) << "a busy worker keeps blocks for reuse";
        for (char* block : taken)
            giveBlock(block);
        EXPECT_LE(keptBlocks(), kKeptWhenIdle);

        // A worker serving one request at a time keeps what it needs and takes it again.
        char* a = takeBlock();
        char* b = takeBlock();
        giveBlock(a);
        giveBlock(b);
        std::size_t kept = keptBlocks();
        EXPECT_GE(kept, 2u);
        giveBlock(takeBlock());
        EXPECT_EQ(keptBlocks(), kept);
    });
}

struct Gate {
    std::coroutine_handle<> waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { waiter = h; }
    void await_resume() const noexcept {}
};

Task<int> parked(Gate& gate) {
    co_await gate;
    co_return 1;
}

TEST(Pools, FramesKeptFollowTheFramesInUse) {
    onFreshThread([] {
        std::vector<Gate> gates(2000);
        std::vector<Task<int>> tasks;
        tasks.reserve(gates.size());
        for (Gate& gate : gates) {
            tasks.push_back(parked(gate));
            tasks.back().start();
        }
        EXPECT_EQ(keptFrames(), 0u);
        tasks.erase(tasks.begin() + 1000, tasks.end());
        EXPECT_LE(keptFrames(), 1000u);
        EXPECT_GT(keptFrames(), kKeptWhenIdle);
        tasks.clear();
        EXPECT_LE(keptFrames(), kKeptWhenIdle);
    });
}

} // namespace
} // namespace io

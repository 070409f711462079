// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <thread>
#include <vector>

#include "io/timer_queue.h"

namespace io {
namespace {

using namespace std::chrono_literals;

// A coroutine that notes its number when resumed; its frame lives until the test ends.
struct Noting {
    struct promise_type {
        // The returned object holds just the raw handle and has no destructor, so the frame has to
        // be destroyed by hand.
        Noting get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        // Suspending at the start keeps the body from running at the call: a number is noted only
        // once the queue resumes the handle.
        std::suspend_always initial_suspend() noexcept { return {}; }
        // Suspending at the end keeps the frame alive after the body has run. Without it the frame
        // would free itself and the destroy() calls at the end of the test would free it twice.
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

Noting note(std::vector<int>& order, int n) {
    order.push_back(n);
    co_return;
}

TEST(TimerQueue, DueTimersRunEarliestFirstAndOnlyOnce) {
    TimerQueue timers;
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(timers.untilNext(), TimerQueue::Clock::duration::max());

    std::vector<int> order;
    Noting late = note(order, 3), early = note(order, 1), middle = note(order, 2), never = note(order, 4);
    timers.add(30ms, late.handle);
    timers.add(0ms, early.handle);
    timers.add(15ms, middle.handle);
    timers.add(1h, never.handle);
    EXPECT_EQ(timers.untilNext(), TimerQueue::Clock::duration::zero());

    timers.runDue();
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_GT(timers.untilNext(), TimerQueue::Clock::duration::zero());
    // The 15ms timer is next. Some of its time may have passed since add(), so 15ms is only the
    // upper bound.
    EXPECT_LE(timers.untilNext(), 15ms);

    // Passes both the 15ms and the 30ms deadline, so one run has to order two due timers by
    // deadline, although the later one was added first.
    std::this_thread::sleep_for(35ms);
    timers.runDue();
    timers.runDue();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(timers.empty()); // the hour-long one is still waiting

    for (Noting* n : {&late, &early, &middle, &never}) n->handle.destroy();
}

} // namespace
} // namespace io

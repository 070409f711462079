// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>

#include "io/task.h"

namespace io {
namespace {

// Parks the awaiting coroutine until the test resumes it, as a loop would on readiness.
struct Gate {
    std::coroutine_handle<> waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { waiter = h; }
    void await_resume() const noexcept {}
    void open() { std::exchange(waiter, {}).resume(); }
};

Task<int> value(int v) { co_return v; }

Task<int> failing() {
    throw std::runtime_error("boom");
    co_return 0;
}

Task<int> sum(int n) {
    int total = 0;
    for (int i = 1; i <= n; ++i) total += co_await value(i);
    co_return total;
}

Task<long> countOnes(long n) {
    long total = 0;
    for (long i = 0; i < n; ++i) total += co_await value(1);
    co_return total;
}

Task<std::string> caught() {
    try {
        co_await failing();
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "not thrown";
}

Task<int> waitThenAdd(Gate& gate, int v) {
    co_await gate;
    co_return v + co_await value(1);
}

Task<int> outer(Gate& gate) { co_return 10 * co_await waitThenAdd(gate, 4); }

TEST(Task, ResultsAndFailuresReachTheAwaiter) {
    Task<int> t = sum(100);
    t.start();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 5050);

    Task<std::string> c = caught();
    c.start();
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.result(), "boom");

    Task<int> f = failing();
    f.start();
    ASSERT_TRUE(f.done());
    EXPECT_THROW(f.result(), std::runtime_error);
}

TEST(Task, AWaitingTaskResumesItsAwaiterWhenItEnds) {
    Gate gate;
    Task<int> t = outer(gate);
    t.start();
    EXPECT_FALSE(t.done());
    ASSERT_TRUE(gate.waiter);
    gate.open();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 50);
}

// Tasks that end without waiting hand control back by returning: a long run of them must not
// nest a frame per awaited task (which overflows the stack where resumptions are no tail calls).
TEST(Task, AMillionTasksEndingAtOnceKeepTheStackFlat) {
    Task<long> t = countOnes(1000000);
    t.start();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 1000000);
}

// Tells a coroutine its own handle without suspending it.
struct OwnHandle {
    std::coroutine_handle<>& out;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> self) noexcept {
        out = self;
        return false;
    }
    void await_resume() const noexcept {}
};

Detached throwsAt(std::coroutine_handle<>& self, Gate* gate) {
    co_await OwnHandle{self};
    if (gate) co_await *gate;
    throw std::runtime_error("escaped");
}

// A detached coroutine has nobody to hand an exception to: one that escapes its body goes on to
// whoever started or resumed it (a loop, which ends the process with the fatal line), never to
// std::terminate. Escaping from the start, the frame is freed with the call; escaping after a
// wait, it is left at its end (freed here, as the process would end).
TEST(Detached, AnEscapingExceptionReachesWhoeverRanIt) {
    std::coroutine_handle<> self;
    EXPECT_THROW(throwsAt(self, nullptr), std::runtime_error);

    Gate gate;
    throwsAt(self, &gate);
    ASSERT_TRUE(gate.waiter);
    EXPECT_THROW(gate.open(), std::runtime_error);
    ASSERT_TRUE(self.done());
    self.destroy();
}

} // namespace
} // namespace io

// SPDX-License-Identifier: Apache-2.0
#pragma once
// A worker's timers: coroutines to resume once their delay has passed, earliest first.

#include <chrono>
#include <coroutine>
#include <queue>
#include <vector>

namespace io {

class TimerQueue {
  public:
    using Clock = std::chrono::steady_clock;

    void add(std::chrono::milliseconds delay, std::coroutine_handle<> h) {
        timers_.push({Clock::now() + delay, h});
    }

    // How long the loop may wait for the next timer: duration::max() when there is none.
    Clock::duration untilNext() const {
        if (timers_.empty()) return Clock::duration::max();
        auto left = timers_.top().due - Clock::now();
        return left < Clock::duration::zero() ? Clock::duration::zero() : left;
    }
    bool empty() const { return timers_.empty(); }
    // Lets the storage go, grown to the most timers ever waiting, once none is.
    void releaseIfEmpty() noexcept {
        if (timers_.empty()) decltype(timers_)().swap(timers_);
    }

    // Resumes every coroutine whose time has come.
    void runDue() {
        if (timers_.empty()) return;
        auto now = Clock::now();
        while (!timers_.empty() && timers_.top().due <= now) {
            auto h = timers_.top().handle;
            timers_.pop();
            h.resume();
        }
    }

  private:
    struct Timer {
        Clock::time_point due;
        std::coroutine_handle<> handle;
        bool operator>(const Timer& other) const { return due > other.due; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

} // namespace io

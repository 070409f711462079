// SPDX-License-Identifier: Apache-2.0
#pragma once
// Work a loop runs at the end of a pass, outside every callback, once after each call() (which
// may come from any thread); a loop asleep runs it when it next wakes.

#include <atomic>
#include <functional>
#include <utility>

namespace io {

class PassEndHook {
  public:
    void set(std::function<void()> work) { work_ = std::move(work); }
    void call() noexcept { due_.store(true, std::memory_order_relaxed); }
    // By the loop, at the end of each pass.
    void runIfDue() {
        if (!due_.load(std::memory_order_relaxed)) return;
        due_.store(false, std::memory_order_relaxed);
        if (work_) work_();
    }

  private:
    std::function<void()> work_;
    std::atomic<bool> due_{false};
};

} // namespace io

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Task<T>: a lazily started coroutine that hands its result (or exception) to the one coroutine
// awaiting it. Frames of up to a block come from the thread's pool (io/buffer_pool.h), larger
// ones from the heap.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace io {

// Frame memory. A frame is freed on the thread that allocated it: a connection's coroutines all
// live on one worker thread.
void* allocateFrame(std::size_t size);
void freeFrame(void* frame, std::size_t size) noexcept;

struct PooledFrame {
    static void* operator new(std::size_t size) { return allocateFrame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }
};

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase : PooledFrame {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }

    // Set while the awaiter's await_suspend runs the task: a task that ends then hands control
    // back by returning, and the awaiter goes on without being resumed from inside the task.
    bool runningInline = false;
    bool endedInline = false;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
            PromiseBase& promise = done.promise();
            if (promise.runningInline) {
                promise.endedInline = true;
                return std::noop_coroutine();
            }
            return promise.continuation;
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void rethrowIfFailed() {
        if (error) std::rethrow_exception(error);
    }
};

template <typename T>
struct Promise : PromiseBase {
    T value{};
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) {
        value = std::forward<U>(v);
    }
    T take() {
        rethrowIfFailed();
        return std::move(value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() { rethrowIfFailed(); }
};

} // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle h) noexcept : handle_(h) {}
    // A task that has nothing left to do, and has no frame: what a function that did its work
    // without waiting returns in place of a coroutine.
    static Task finished() noexcept requires std::is_void_v<T> { return Task(Handle{}); }
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // Awaiting runs the task at once. One that ends without waiting lets the awaiter go on as
    // if it had not suspended, so a long run of steps done without waiting (a flood of
    // pipelined work) keeps the stack flat whether or not the compiler turns resumptions into tail
    // calls. One that waits resumes the awaiter when it ends.
    bool await_ready() const noexcept { return !handle_; }
    bool await_suspend(std::coroutine_handle<> awaiter) {
        promise_type& promise = handle_.promise();
        promise.continuation = awaiter;
        promise.runningInline = true;
        handle_.resume();
        promise.runningInline = false;
        return !promise.endedInline;
    }
    T await_resume() { return result(); }

    // For code that is not a coroutine itself (tests, the worker's top level).
    bool done() const noexcept { return !handle_ || handle_.done(); }
    void start() {
        if (handle_) handle_.resume();
    }
    T result() {
        if constexpr (std::is_void_v<T>) {
            if (!handle_) return;
        }
        return handle_.promise().take();
    }

private:
    void reset() noexcept {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    Handle handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
} // namespace detail

// A coroutine that starts at once, is awaited by nobody and frees its frame when it ends. Its
// body catches what it can deal with. An exception that escapes anyway goes on to whoever
// started or resumed the coroutine (one that had waited is left at its end, its frame kept), so
// it reaches the loop that runs it and ends there, not in std::terminate.
struct Detached {
    struct promise_type : PooledFrame {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() { throw; }
    };
};

} // namespace io

// SPDX-License-Identifier: Apache-2.0
#pragma once
// A connection's output buffer: a 4096-byte block from the worker's pool, growing on the heap
// only for output larger than that. Bytes wait here until the connection flushes them.

#include <cstddef>
#include <cstring>
#include <string_view>

#include "io/buffer_pool.h"

namespace io {

class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() {
        clear();
        release();
    }

    // Room for at least `bytes` more; write there, then commit() what was written.
    char* reserve(std::size_t bytes) {
        if (data_ && capacity_ - end_ >= bytes) return data_ + end_;
        return reserveMore(bytes);
    }
    void commit(std::size_t bytes) { end_ += bytes; }
    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }

    std::string_view pending() const { return {data_ + begin_, end_ - begin_}; }
    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return end_ - begin_; }
    // `bytes` of pending() have left.
    void consume(std::size_t bytes) {
        begin_ += bytes;
        if (begin_ != end_) return;
        begin_ = end_ = 0;
        // A response that outgrew the block does not keep its large buffer afterwards.
        if (capacity_ > kBlockBytes) release();
    }
    // Drops whatever is pending.
    void clear() { begin_ = end_ = 0; }
    // Gives the storage back (only when empty); the next reserve() takes it again.
    void release() noexcept;

private:
    // reserve() when the block is not taken yet or has no room left.
    char* reserveMore(std::size_t bytes);

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace io

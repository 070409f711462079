// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the head reader keeps the lines of a request head, and where the request's views point.
// It starts on a 4096-byte block of the worker's pool and moves to the heap only for a head
// larger than that, so a connection reads an ordinary head without touching the heap, and one
// that waits between requests holds none.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace http {

class HeadStorage {
  public:
    HeadStorage() = default;
    HeadStorage(const HeadStorage&) = delete;
    HeadStorage& operator=(const HeadStorage&) = delete;
    ~HeadStorage() { release(); }

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    char& operator[](std::size_t i) { return data_[i]; }
    char back() const { return data_[size_ - 1]; }

    void clear() { size_ = 0; }
    void popBack() { --size_; }
    void pushBack(char c) {
        reserve(size_ + 1);
        data_[size_++] = c;
    }
    void append(const char* bytes, std::size_t n) {
        reserve(size_ + n);
        if (n > 0) std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
    // Grown bytes hold nothing that means anything until they are written.
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }

    // Gives the storage back; the next write takes a block again.
    void release() noexcept;

  private:
    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    void grow(std::size_t n);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool pooled_ = false; // data_ is a block of the pool
};

} // namespace http

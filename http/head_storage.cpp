// SPDX-License-Identifier: Apache-2.0
#include "http/head_storage.h"

#include <algorithm>
#include <new>

#include "io/buffer_pool.h"

namespace http {

// Moves the bytes to larger room: a first request for at most io::kBlockBytes gets a pool block,
// any other the heap, at least doubling the capacity.
void HeadStorage::grow(std::size_t n) {
    char* grown = nullptr;
    std::size_t capacity = 0;
    bool pooled = data_ == nullptr && n <= io::kBlockBytes;
    if (pooled) {
        grown = io::takeBlock();
        capacity = io::kBlockBytes;
    } else {
        capacity = std::max(n, 2 * capacity_);
        grown = static_cast<char*>(::operator new(capacity));
    }
    if (size_ > 0) std::memcpy(grown, data_, size_);
    // release() zeroes size_, so the count is saved first; the old room must outlive the copy
    // above.
    std::size_t kept = size_;
    release();
    data_ = grown;
    capacity_ = capacity;
    size_ = kept;
    pooled_ = pooled;
}

void HeadStorage::release() noexcept {
    if (pooled_)
        io::giveBlock(data_);
    else if (data_ != nullptr)
        ::operator delete(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    pooled_ = false;
}

} // namespace http

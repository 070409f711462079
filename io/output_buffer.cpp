// SPDX-License-Identifier: Apache-2.0
#include "io/output_buffer.h"

#include <cstring>

#include "io/buffer_pool.h"

namespace io {

// Makes room behind the pending bytes by the cheapest means that suffices: the free end, then
// sliding them to the front, then a larger buffer. Moving them invalidates pointers from earlier
// reserve() and pending() calls.
char* OutputBuffer::reserveMore(std::size_t bytes) {
    if (!data_) {
        data_ = takeBlock();
        capacity_ = kBlockBytes;
    }
    if (capacity_ - end_ >= bytes) return data_ + end_;
    std::size_t used = end_ - begin_;
    if (capacity_ - used >= bytes) {
        std::memmove(data_, data_ + begin_, used);
    } else {
        // With 3000 bytes pending in 4096 and 6000 more wanted, 8192 leaves 5192, so 16384 is
        // taken.
        std::size_t capacity = capacity_ * 2;
        while (capacity - used < bytes) capacity *= 2;
        char* grown = static_cast<char*>(takeBytes(capacity));
        std::memcpy(grown, data_ + begin_, used);
        giveBytes(data_, capacity_);
        data_ = grown;
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = used;
    return data_ + end_;
}

void OutputBuffer::release() noexcept {
    if (!data_ || begin_ != end_) return;
    giveBytes(data_, capacity_);
    data_ = nullptr;
    capacity_ = begin_ = end_ = 0;
}

} // namespace io

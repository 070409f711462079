// SPDX-License-Identifier: Apache-2.0
#include "io/task.h"

#include "io/buffer_pool.h"

namespace io {

void* allocateFrame(std::size_t size) {
    return size <= kBlockBytes ? takeBytes(size) : ::operator new(size);
}

void freeFrame(void* frame, std::size_t size) noexcept {
    if (size <= kBlockBytes)
        giveBytes(frame, size);
    else
        ::operator delete(frame);
}

} // namespace io

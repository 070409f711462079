// SPDX-License-Identifier: Apache-2.0
#include "io/task.h"

#include "io/buffer_pool.h"

namespace io {

void* allocateFrame(std::size_t size) {
    return takeBytes(size);
}

void freeFrame(void* frame, std::size_t size) noexcept {
    // `size` must equal the allocated size, since pool and heap frames differ by size.
    giveBytes(frame, size);
}

} // namespace io

// SPDX-License-Identifier: Apache-2.0
#pragma once
// What kind of event loop the workers run, and how it is sized.

#include <cstdint>

namespace io {

enum class EventBackend : std::uint8_t {
    Best,  // io_uring where the kernel allows it, else epoll
    Epoll, // epoll only
};

struct LoopSettings {
    EventBackend backend = EventBackend::Best;
    // io_uring only: the receive buffers a worker provides to the kernel, shared by all its
    // connections. A connection holds one only from the moment bytes arrive until they are
    // copied out, so a few cover many connections; when none is left, a receive waits for one.
    // A power of two up to 32768, and a size above 0: the kernel refuses others, and the worker
    // then runs epoll.
    unsigned receiveBuffers = 1024;
    unsigned receiveBufferBytes = 1024;
    // io_uring only: entries of the submission queue. A pass that queues more work hands the
    // queue to the kernel early and starts a new one.
    unsigned submissionEntries = 1024;
};

} // namespace io

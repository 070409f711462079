#pragma once
// Which kind of event loop the workers run.

#include <cstdint>

namespace server {

enum class EventBackend : std::uint8_t {
    Best,  // io_uring where the kernel allows it, else epoll
    Epoll, // epoll only
};

} // namespace server

#include "io/buffer_pool.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace io {

namespace {

// Blocks kept once given back: a worker's busy set (as many as it has out), not every block it
// ever used, so that a burst's blocks go back to the heap as the worker quietens; never more
// than kKeptBlocks, and a few even when it has none out.
constexpr std::size_t kKeptBlocks = 4096;
constexpr std::size_t kKeptWhenIdle = 16;

struct BlockPool {
    std::vector<char*> free;
    std::ptrdiff_t out = 0; // taken and not given back, on this thread
    ~BlockPool() {
        for (char* block : free) ::operator delete(block);
    }
};

thread_local BlockPool pool;

} // namespace

char* takeBlock() {
    ++pool.out;
    if (!pool.free.empty()) {
        char* block = pool.free.back();
        pool.free.pop_back();
        return block;
    }
    return static_cast<char*>(::operator new(kBlockBytes));
}

void giveBlock(char* block) noexcept {
    if (!block) return;
    --pool.out;
    auto keep = static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(pool.out, kKeptWhenIdle, static_cast<std::ptrdiff_t>(kKeptBlocks)));
    if (pool.free.size() >= keep) {
        ::operator delete(block);
        // The busy set has shrunk: so does what is kept for it.
        while (pool.free.size() > keep) {
            ::operator delete(pool.free.back());
            pool.free.pop_back();
        }
        return;
    }
    try {
        pool.free.push_back(block);
    } catch (...) {
        ::operator delete(block);
    }
}

std::size_t keptBlocks() noexcept {
    return pool.free.size();
}

} // namespace io

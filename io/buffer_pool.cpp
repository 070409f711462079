/*
 * Recycles blocks of kBlockBytes through a free list per thread, so no lock is needed. takeBlock
 * pops the block given back last or allocates one; giveBlock pushes onto the calling thread's
 * list, whichever thread took the block.
 */
#include "io/buffer_pool.h"

#include <new>
#include <vector>

namespace io {

namespace {

// Blocks kept once given back: a worker's busy set, not every block it ever used.
constexpr std::size_t kKeptBlocks = 4096;

struct BlockPool {
    std::vector<char*> free;
    ~BlockPool() {
        for (char* block : free) ::operator delete(block);
    }
};

thread_local BlockPool pool;

} // namespace

char* takeBlock() {
    if (!pool.free.empty()) {
        char* block = pool.free.back();
        pool.free.pop_back();
        return block;
    }
    return static_cast<char*>(::operator new(kBlockBytes));
}

void giveBlock(char* block) noexcept {
    if (!block) return;
    if (pool.free.size() >= kKeptBlocks) {
        ::operator delete(block);
        return;
    }
    // Growing the vector can throw, which would end the process in a noexcept function.
    try {
        pool.free.push_back(block);
    } catch (...) {
        ::operator delete(block);
    }
}

void releaseBlocks() noexcept {
    for (char* block : pool.free) ::operator delete(block);
    pool.free.clear();
    pool.free.shrink_to_fit();
}

} // namespace io

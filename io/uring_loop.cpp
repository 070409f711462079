// SPDX-License-Identifier: Apache-2.0
#include "io/uring_loop.h"

#include <cerrno>

#include "io/loop_failure.h"
#include "io/uring_stream.h"

#if HEALTHD_HAVE_URING

#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace io {

namespace {

// What a completion belongs to, in the low bits of its tag; the rest is the stream's address.
// Completions tagged 0 (cancellations) need nothing done.
enum Kind : std::uint64_t { kIgnored = 0, kReceive = 1, kSend = 2, kWake = 3 };
constexpr std::uint64_t kKindMask = 3;
constexpr unsigned kBufferGroup = 0;
constexpr unsigned kCompletionEntries = 8192;
constexpr unsigned kCompletionsPerPass = 256;
// Receive buffers handed to the kernel at start; more come as receives find none free.
constexpr unsigned kFirstBuffers = 16;

std::uint64_t tag(const void* owner, Kind kind) {
    return reinterpret_cast<std::uint64_t>(owner) | kind;
}

// A completion copied out of the ring.
struct Completion {
    std::uint64_t tag;
    int result;
    std::uint32_t flags;
};

// Failures of an entry into the kernel that pass: the wait ended (ETIME), a signal came (EINTR),
// completions must be taken out first (EBUSY), kernel memory was short for a moment (EAGAIN,
// ENOMEM). Any other means that the ring itself is unusable.
bool passing(int error) {
    return error == ETIME || error == EINTR || error == EBUSY || error == EAGAIN || error == ENOMEM;
}

} // namespace

struct UringLoop::Ring {
    io_uring ring{};
    bool ringReady = false;
    io_uring_buf_ring* buffers = nullptr;
    std::size_t buffersMapped = 0;
    char* memory = nullptr;
    std::size_t memoryMapped = 0;
    unsigned count = 0;
    unsigned provided = 0; // buffers handed to the kernel so far, ids 0 to provided - 1
    unsigned bytes = 0;
    int wakeFd = -1;
    std::uint64_t wakeValue = 0;
    // Completions taken out while the submission queue was full, to be acted on, in order,
    // before any still in the ring.
    std::vector<Completion> reaped;

    ~Ring() {
        if (ringReady) io_uring_queue_exit(&ring);
        if (buffers) munmap(buffers, buffersMapped);
        if (memory) munmap(memory, memoryMapped);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    io_uring_sqe* nextSqe() {
        for (;;) {
            if (io_uring_sqe* sqe = io_uring_get_sqe(&ring)) return sqe;
            // The queue is full: hand it to the kernel now and start a new one. The kernel may
            // refuse for a moment; completions are taken out meanwhile (not acted on: this runs
            // in the middle of a stream's work), and the queue is handed over again.
            int submitted = io_uring_submit(&ring);
            if (submitted >= 0) continue;
            if (!passing(-submitted)) failLoop("io_uring_submit", -submitted);
            reap();
        }
    }

    void reap() {
        io_uring_cqe* batch[kCompletionsPerPass];
        while (unsigned n = io_uring_peek_batch_cqe(&ring, batch, kCompletionsPerPass)) {
            // Room first: a completion is either copied and taken from the ring, or left there.
            reaped.reserve(reaped.size() + n);
            for (unsigned i = 0; i < n; ++i)
                reaped.push_back({batch[i]->user_data, batch[i]->res, batch[i]->flags});
            io_uring_cq_advance(&ring, n);
        }
    }

    void giveBack(unsigned id) {
        io_uring_buf_ring_add(buffers, memory + static_cast<std::size_t>(id) * bytes, bytes,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(count), 0);
        io_uring_buf_ring_advance(buffers, 1);
    }

    // A buffer's pages come in when the kernel first fills it, and buffers go round in turn, so
    // the loop touches only those it has handed out. It hands out more, at least twice as many,
    // when a pass found too few: `wanted` is the most that pass could have used.
    void provide(std::size_t wanted) {
        auto target =
            static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(wanted, 2 * provided)));
        for (; provided < target; ++provided)
            giveBack(provided);
    }
};

std::unique_ptr<UringLoop> UringLoop::create(const LoopSettings& settings) {
    auto r = std::make_unique<Ring>();
    io_uring_params params{};
    // One thread submits, and finished work is only processed when it asks for completions:
    // the kernel batches it into the loop's one wait.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    if (io_uring_queue_init_params(settings.submissionEntries, &r->ring, &params) < 0) return nullptr;
    r->ringReady = true;
    // The rings' pages come in as the loop goes round them: an idle worker holds a few.

    r->count = settings.receiveBuffers;
    r->bytes = settings.receiveBufferBytes;
    r->buffersMapped = sizeof(io_uring_buf) * r->count;
    void* ringMemory =
        mmap(nullptr, r->buffersMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ringMemory == MAP_FAILED) return nullptr;
    r->buffers = static_cast<io_uring_buf_ring*>(ringMemory);
    r->memoryMapped = static_cast<std::size_t>(r->count) * r->bytes;
    void* memory = mmap(nullptr, r->memoryMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    r->memory = static_cast<char*>(memory);
    io_uring_buf_ring_init(r->buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(r->buffers);
    reg.ring_entries = r->count;
    reg.bgid = kBufferGroup;
    if (io_uring_register_buf_ring(&r->ring, &reg, 0) != 0) return nullptr;
    r->provide(kFirstBuffers);

    r->wakeFd = eventfd(0, EFD_CLOEXEC);
    if (r->wakeFd < 0) return nullptr;
    std::unique_ptr<UringLoop> loop(new UringLoop(std::move(r)));
    loop->armWake();
    current_ = loop.get();
    return loop;
}

thread_local UringLoop* UringLoop::current_ = nullptr;

UringLoop::UringLoop(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

UringLoop::~UringLoop() {
    if (current_ == this) current_ = nullptr;
}

void UringLoop::adopt(int fd) {
    std::lock_guard lock(adoptedMutex_);
    adopted_.push_back(fd);
}

void UringLoop::announce() {
    // A lost wake would leave the sockets queued here unserved until some later batch. The
    // counter only overflows after 2^64 - 2 wakes that the loop never read; a descriptor that
    // would block then (EAGAIN) holds a wake not yet read, which serves this batch too. Any other
    // failure means the loop can no longer be woken, and serving cannot go on.
    for (;;) {
        if (eventfd_write(ring_->wakeFd, 1) == 0 || errno == EAGAIN) return;
        if (errno != EINTR) failLoop("eventfd_write", errno);
    }
}

void UringLoop::releaseIdleMemory() noexcept {
    // With no stream left, no receive is armed and the kernel writes into none of the buffers.
    madvise(ring_->memory, ring_->memoryMapped, MADV_DONTNEED);
    // This may run from inside a pass over one of the queues, which is then not empty: only
    // the empty ones are let go.
    auto letGo = [](auto& queue) {
        if (queue.empty()) std::remove_reference_t<decltype(queue)>().swap(queue);
    };
    {
        std::lock_guard lock(adoptedMutex_);
        letGo(adopted_);
    }
    letGo(taking_);
    letGo(rearming_);
    letGo(waitingForBuffers_);
    letGo(ring_->reaped);
    timers_.releaseIfEmpty();
}

void UringLoop::armWake() {
    io_uring_sqe* sqe = ring_->nextSqe();
    io_uring_prep_read(sqe, ring_->wakeFd, &ring_->wakeValue, sizeof ring_->wakeValue, 0);
    io_uring_sqe_set_data64(sqe, tag(this, kWake));
}

void UringLoop::takeAdopted() {
    {
        std::lock_guard lock(adoptedMutex_);
        taking_.swap(adopted_);
    }
    for (int fd : taking_)
        adopter_(fd);
    taking_.clear();
}

void UringLoop::receive(UringStream& stream, bool multishot) {
    io_uring_sqe* sqe = ring_->nextSqe();
    if (multishot)
        io_uring_prep_recv_multishot(sqe, stream.fd(), nullptr, 0, 0);
    else
        io_uring_prep_recv(sqe, stream.fd(), nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(sqe, tag(&stream, kReceive));
}

void UringLoop::cancelReceive(UringStream& stream) {
    // The stream may be freed once its receive has ended on its own, with this cancellation
    // still queued, and a new stream at the same address may queue a receive behind it. The
    // queue is issued in order and cancelling an armed receive is done at once, so the stale
    // cancellation finds nothing and the new receive is untouched.
    io_uring_sqe* sqe = ring_->nextSqe();
    io_uring_prep_cancel64(sqe, tag(&stream, kReceive), 0);
    io_uring_sqe_set_data64(sqe, kIgnored);
}

void UringLoop::receiveLater(UringStream& stream) {
    waitingForBuffers_.push_back(&stream);
}

void UringLoop::forgetLater(UringStream& stream) {
    std::erase(waitingForBuffers_, &stream);
}

void UringLoop::send(UringStream& stream, const char* data, std::size_t size, int flags) {
    io_uring_sqe* sqe = ring_->nextSqe();
    io_uring_prep_send(sqe, stream.fd(), data, size, flags);
    io_uring_sqe_set_data64(sqe, tag(&stream, kSend));
}

void UringLoop::complete(std::uint64_t tagged, int result, std::uint32_t flags) {
    auto kind = static_cast<Kind>(tagged & kKindMask);
    switch (kind) {
    case kIgnored:
        return;
    case kReceive: {
        auto* stream = reinterpret_cast<UringStream*>(tagged & ~kKindMask);
        bool more = (flags & IORING_CQE_F_MORE) != 0;
        if (result > 0 && (flags & IORING_CQE_F_BUFFER)) {
            unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
            // The bytes are copied out before the buffer goes back; the stream may be gone
            // once it returns, the loop's buffer is not.
            stream->onReceived(result, ring_->memory + static_cast<std::size_t>(id) * ring_->bytes, more,
                               static_cast<unsigned>(result) >= ring_->bytes);
            ring_->giveBack(id);
        } else {
            stream->onReceived(result > 0 ? -EIO : result, nullptr, more, false);
        }
        return;
    }
    case kSend:
        reinterpret_cast<UringStream*>(tagged & ~kKindMask)->onSent(result);
        return;
    case kWake:
        armWake();
        takeAdopted();
        return;
    }
}

void UringLoop::run() {
    io_uring* ring = &ring_->ring;
    io_uring_cqe* batch[kCompletionsPerPass];
    Completion done[kCompletionsPerPass];
    for (;;) {
        io_uring_cqe* first = nullptr;
        int entered;
        if (!waitingForBuffers_.empty() || !ring_->reaped.empty()) {
            // A receive that finds no buffer fails at once, data or not: the idle ones armed
            // again may bring no completion, so the loop must not sleep while any still wait,
            // nor while completions taken out of the ring wait to be acted on.
            __kernel_timespec zero{0, 0};
            entered = io_uring_submit_and_wait_timeout(ring, &first, 1, &zero, nullptr);
        } else if (timers_.empty()) {
            entered = io_uring_submit_and_wait_timeout(ring, &first, 1, nullptr, nullptr);
        } else {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timers_.untilNext()).count();
            __kernel_timespec ts{left / 1000000000, left % 1000000000};
            entered = io_uring_submit_and_wait_timeout(ring, &first, 1, &ts, nullptr);
        }
        // What was queued and not taken goes with the next entry.
        if (entered < 0 && !passing(-entered)) failLoop("io_uring_submit_and_wait_timeout", -entered);
        // Completions are copied out and the ring advanced before any is acted on: acting may
        // queue new work, which the kernel may finish at once.
        for (;;) {
            // Those taken out while the queue was full are older than any still in the ring.
            // Acting on one may take out more; they join the end.
            for (std::size_t i = 0; i < ring_->reaped.size(); ++i) {
                Completion c = ring_->reaped[i];
                complete(c.tag, c.result, c.flags);
            }
            ring_->reaped.clear();
            unsigned n = io_uring_peek_batch_cqe(ring, batch, kCompletionsPerPass);
            if (n == 0) break;
            for (unsigned i = 0; i < n; ++i)
                done[i] = {batch[i]->user_data, batch[i]->res, batch[i]->flags};
            io_uring_cq_advance(ring, n);
            for (unsigned i = 0; i < n; ++i)
                complete(done[i].tag, done[i].result, done[i].flags);
        }
        timers_.runDue();
        // Buffers go back as soon as their bytes are copied out, so all are back by now: as
        // many receives as there are buffers are armed again, first come first served, and
        // the others wait for the next pass rather than all failing again at once.
        if (!waitingForBuffers_.empty()) {
            ring_->provide(ring_->provided + waitingForBuffers_.size());
            std::size_t n = std::min<std::size_t>(waitingForBuffers_.size(), ring_->provided);
            rearming_.assign(waitingForBuffers_.begin(),
                             waitingForBuffers_.begin() + static_cast<std::ptrdiff_t>(n));
            waitingForBuffers_.erase(waitingForBuffers_.begin(),
                                     waitingForBuffers_.begin() + static_cast<std::ptrdiff_t>(n));
            for (UringStream* stream : rearming_)
                stream->onBuffersBack();
            rearming_.clear();
        }
        passEndHook_.runIfDue();
    }
}

} // namespace io

#else

namespace io {

struct UringLoop::Ring {};
thread_local UringLoop* UringLoop::current_ = nullptr;

std::unique_ptr<UringLoop> UringLoop::create(const LoopSettings&) {
    return nullptr;
}
UringLoop::UringLoop(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
UringLoop::~UringLoop() = default;
void UringLoop::adopt(int) {}
void UringLoop::announce() {}
void UringLoop::releaseIdleMemory() noexcept {}
void UringLoop::receive(UringStream&, bool) {}
void UringLoop::cancelReceive(UringStream&) {}
void UringLoop::receiveLater(UringStream&) {}
void UringLoop::forgetLater(UringStream&) {}
void UringLoop::send(UringStream&, const char*, std::size_t, int) {}
void UringLoop::run() {
    // Unreachable: without liburing create() makes no loop, so there is none to run.
    failLoop("io_uring", ENOSYS);
}

} // namespace io

#endif

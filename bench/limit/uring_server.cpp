// SPDX-License-Identifier: Apache-2.0
// The least work an HTTP/1.1 server can do with io_uring to answer health probes: the second
// ceiling beside epoll_server.cpp, with the same wire behaviour (bench/limit/wire.h).
//
// One thread per CPU of the affinity mask, each with its own SO_REUSEPORT listening socket and
// its own ring. A multishot accept takes every connection; each connection keeps one multishot
// receive armed, whose bytes land in a ring of provided buffers shared by the thread's
// connections and go back to it as soon as they are scanned. The answers to all heads of one
// receive are queued as one send. Every loop turn is one io_uring_submit_and_wait: it submits
// what the previous turn queued and waits for the next completion.
//
// Usage: limit_server_uring [PORT]   (default 8084)

#include <liburing.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>

#include "bench/limit/wire.h"

namespace bench::limit {
namespace {

constexpr const char* kProgram = "limit_server_uring";
constexpr int kDefaultPort = 8084;
constexpr unsigned kSubmissionEntries = 4096;
// Multishot operations post many completions per submission; a large completion ring keeps
// them from overflowing between two turns.
constexpr unsigned kCompletionEntries = 16384;
// One thread's receive buffers (a power of two): enough for one receive in flight on each of a
// thousand busy connections.
constexpr unsigned kBufferCount = 4096;
constexpr unsigned kBufferSize = 2048;
constexpr uint16_t kBufferGroup = 0;
// A connection whose client does not read stops being read once this much waits to be sent.
constexpr size_t kUnsentLimit = 65536;

// The low bits of a completion's user data say which operation it belongs to; the rest is the
// connection (null for the listener's accept and for cancellations).
enum Op : uint64_t { kAccept = 0, kReceive = 1, kSend = 2, kCancel = 3 };
constexpr uint64_t kOpMask = 3;

struct Connection {
    int fd = -1;
    HeadScanner scanner;
    // A multishot receive is armed: it ends with a completion without IORING_CQE_F_MORE.
    bool receiving = false;
    bool cancelAsked = false;
    // A send of sending[sent..] is in flight; those bytes stay put until it completes.
    bool sendPending = false;
    std::string sending;
    size_t sent = 0;
    // Answers to receives that completed while a send was in flight.
    std::string queued;
    // Nothing more is read or answered; the connection is freed once no operation is left.
    bool closing = false;
};

uint64_t tag(Connection* conn, Op op) {
    return reinterpret_cast<uintptr_t>(conn) | op;
}

class Worker {
  public:
    explicit Worker(int listenFd) : listenFd_(listenFd) {
        io_uring_params params{};
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        params.cq_entries = kCompletionEntries;
        int rc = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
        if (rc == -EINVAL) {
            // Kernels before 6.1 know neither flag; the loop works the same without them.
            params = io_uring_params{};
            params.flags = IORING_SETUP_CQSIZE;
            params.cq_entries = kCompletionEntries;
            rc = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
        }
        if (rc < 0) die(kProgram, "io_uring_queue_init", -rc);
        setUpBuffers();
        armAccept();
    }

    [[noreturn]] void run() {
        for (;;) {
            int rc = io_uring_submit_and_wait(&ring_, 1);
            if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY)
                die(kProgram, "io_uring_submit_and_wait", -rc);
            answer_.refresh();
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_cqe* cqe = nullptr;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                complete(cqe->user_data, cqe->res, cqe->flags);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            if (returned_ > 0) {
                io_uring_buf_ring_advance(buffers_, static_cast<int>(returned_));
                returned_ = 0;
            }
        }
    }

  private:
    void setUpBuffers() {
        size_t ringBytes = kBufferCount * sizeof(io_uring_buf);
        void* mem = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) die(kProgram, "mmap buffer ring");
        buffers_ = static_cast<io_uring_buf_ring*>(mem);
        io_uring_buf_ring_init(buffers_);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<uintptr_t>(mem);
        reg.ring_entries = kBufferCount;
        reg.bgid = kBufferGroup;
        int rc = io_uring_register_buf_ring(&ring_, &reg, 0);
        if (rc < 0) die(kProgram, "io_uring_register_buf_ring", -rc);
        // Pages of the buffers come in as the kernel first fills them.
        void* data = mmap(nullptr, size_t{kBufferCount} * kBufferSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) die(kProgram, "mmap buffers");
        bufferData_ = static_cast<char*>(data);
        for (unsigned i = 0; i < kBufferCount; ++i)
            giveBack(static_cast<uint16_t>(i));
        io_uring_buf_ring_advance(buffers_, static_cast<int>(returned_));
        returned_ = 0;
    }

    // The buffer goes back to the kernel with the next advance (once per loop turn).
    void giveBack(uint16_t id) {
        io_uring_buf_ring_add(buffers_, bufferData_ + size_t{id} * kBufferSize, kBufferSize, id,
                              io_uring_buf_ring_mask(kBufferCount), static_cast<int>(returned_));
        ++returned_;
    }

    io_uring_sqe* nextSqe() {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        while (sqe == nullptr) {
            // The submission ring is full within one turn: hand it over early.
            io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
        }
        return sqe;
    }

    void armAccept() {
        io_uring_sqe* sqe = nextSqe();
        io_uring_prep_multishot_accept(sqe, listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        io_uring_sqe_set_data64(sqe, tag(nullptr, kAccept));
    }

    void armReceive(Connection* conn) {
        io_uring_sqe* sqe = nextSqe();
        io_uring_prep_recv_multishot(sqe, conn->fd, nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = kBufferGroup;
        io_uring_sqe_set_data64(sqe, tag(conn, kReceive));
        conn->receiving = true;
        conn->cancelAsked = false;
    }

    void cancelReceive(Connection* conn) {
        if (!conn->receiving || conn->cancelAsked) return;
        io_uring_sqe* sqe = nextSqe();
        io_uring_prep_cancel64(sqe, tag(conn, kReceive), 0);
        io_uring_sqe_set_data64(sqe, tag(nullptr, kCancel));
        conn->cancelAsked = true;
    }

    void submitSend(Connection* conn) {
        io_uring_sqe* sqe = nextSqe();
        io_uring_prep_send(sqe, conn->fd, conn->sending.data() + conn->sent,
                           conn->sending.size() - conn->sent, MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, tag(conn, kSend));
        conn->sendPending = true;
    }

    void complete(uint64_t userData, int res, unsigned flags) {
        auto* conn = reinterpret_cast<Connection*>(userData & ~kOpMask);
        switch (static_cast<Op>(userData & kOpMask)) {
        case kAccept:
            return accepted(res, flags);
        case kReceive:
            return received(conn, res, flags);
        case kSend:
            return sendDone(conn, res);
        case kCancel:
            return;
        }
    }

    void accepted(int res, unsigned flags) {
        if (res >= 0) {
            auto* conn = new Connection{};
            conn->fd = res;
            armReceive(conn);
        } else if (res == -EMFILE || res == -ENFILE) {
            // Out of descriptors: pause rather than spin on the pending connection.
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        if (!(flags & IORING_CQE_F_MORE)) armAccept();
    }

    void received(Connection* conn, int res, unsigned flags) {
        if (flags & IORING_CQE_F_BUFFER) {
            auto id = static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
            if (res > 0 && !conn->closing)
                answer(conn, bufferData_ + size_t{id} * kBufferSize, static_cast<size_t>(res));
            giveBack(id);
        }
        bool more = flags & IORING_CQE_F_MORE;
        if (!more) conn->receiving = false;
        if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED)) return close(conn);
        if (!more) resumeReceiving(conn);
        freeIfDone(conn);
    }

    void answer(Connection* conn, const char* data, size_t size) {
        size_t heads = conn->scanner.scan(data, size);
        if (heads == 0) return;
        std::string& out = conn->sendPending ? conn->queued : conn->sending;
        for (size_t i = 1; i < heads; ++i)
            out.append(answer_.keepAlive());
        out.append(conn->scanner.closeRequested() ? answer_.closing() : answer_.keepAlive());
        if (!conn->sendPending) {
            conn->sent = 0;
            submitSend(conn);
        }
        // Whatever follows a closing request is never answered, and a client that does not
        // read its answers is not read either.
        if (conn->scanner.closeRequested() || conn->queued.size() > kUnsentLimit) cancelReceive(conn);
    }

    void sendDone(Connection* conn, int res) {
        conn->sendPending = false;
        if (res < 0) return close(conn);
        conn->sent += static_cast<size_t>(res);
        if (conn->sent < conn->sending.size() && !conn->closing) return submitSend(conn);
        conn->sending.clear();
        conn->sent = 0;
        if (!conn->queued.empty() && !conn->closing) {
            conn->sending.swap(conn->queued);
            submitSend(conn);
        } else if (conn->scanner.closeRequested()) {
            return close(conn);
        }
        if (!conn->receiving) resumeReceiving(conn);
        freeIfDone(conn);
    }

    // Arms the receive again after it ended (buffers ran out, or it was stopped for a client
    // that did not read), unless the connection has no more reading to do.
    void resumeReceiving(Connection* conn) {
        if (conn->closing || conn->scanner.closeRequested() || conn->queued.size() > kUnsentLimit) return;
        armReceive(conn);
    }

    void close(Connection* conn) {
        conn->closing = true;
        cancelReceive(conn);
        freeIfDone(conn);
    }

    void freeIfDone(Connection* conn) {
        if (!conn->closing || conn->receiving || conn->sendPending) return;
        ::close(conn->fd);
        delete conn;
    }

    int listenFd_;
    io_uring ring_{};
    io_uring_buf_ring* buffers_ = nullptr;
    char* bufferData_ = nullptr;
    unsigned returned_ = 0;
    Answer answer_;
};

} // namespace
} // namespace bench::limit

int main(int argc, char** argv) {
    using namespace bench::limit;
    runPerCpu(kProgram, parsePort(kProgram, kDefaultPort, argc, argv), [](int fd) { Worker(fd).run(); });
}

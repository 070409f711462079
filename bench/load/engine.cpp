// SPDX-License-Identifier: Apache-2.0
#include "bench/load/engine.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/load/response_checker.h"

namespace bench::load {

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void Counts::merge(const Counts& other) {
    answers += other.answers;
    badAnswers += other.badAnswers;
    connectErrors += other.connectErrors;
    lostConnections += other.lostConnections;
    unanswered += other.unanswered;
    serverCloses += other.serverCloses;
    scheduled += other.scheduled;
    latency.merge(other.latency);
    sendLag.merge(other.sendLag);
    if (firstProblem.empty()) firstProblem = other.firstProblem;
}

namespace {

constexpr size_t kReadSize = 65536;
constexpr int kMaxEvents = 512;
// Requests in the pattern that writes are cut from: one write sends at most this many.
constexpr size_t kPatternRequests = 256;
constexpr int64_t kSetupLimitNs = 20'000'000'000;

// The scheduled send times of one connection's requests that have no answer yet, oldest first.
class TimeQueue {
  public:
    bool empty() const { return head_ == tail_; }
    size_t size() const { return tail_ - head_; }
    void push(int64_t t) {
        if (size() == slots_.size()) grow();
        slots_[tail_++ & (slots_.size() - 1)] = t;
    }
    int64_t pop() { return slots_[head_++ & (slots_.size() - 1)]; }
    void clear() { head_ = tail_ = 0; }

  private:
    void grow() {
        std::vector<int64_t> bigger(std::max<size_t>(16, slots_.size() * 2));
        for (size_t i = 0; i < size(); ++i)
            bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
        tail_ = size();
        head_ = 0;
        slots_.swap(bigger);
    }
    std::vector<int64_t> slots_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

struct Conn {
    int fd = -1;
    unsigned global = 0;
    bool connecting = false;
    bool watchingWrites = false;
    // Bytes of a partial answer, kept until the rest arrives.
    std::string carry;
    // Requests written or waiting to be written whose answers are not in yet.
    uint64_t inFlight = 0;
    uint64_t unwritten = 0;
    size_t writeOffset = 0;
    // The server said "Connection: close" (keep-alive modes) or answered (close mode): the
    // end of the stream is expected now.
    bool endExpected = false;
    TimeQueue scheduled;
};

class Worker {
  public:
    Worker(const Config& config, unsigned index, Start& start) : config_(config), start_(start) {
        std::string request = "GET /health HTTP/1.1\r\nHost: " + config.host + "\r\n";
        if (config.mode == Mode::kClose) request += "Connection: close\r\n";
        request += "\r\n";
        requestSize_ = request.size();
        for (size_t i = 0; i < kPatternRequests; ++i)
            pattern_ += request;
        for (unsigned g = index; g < config.connections; g += config.threads) {
            conns_.emplace_back();
            conns_.back().global = g;
        }
        buffer_.resize(kMaxAnswerHead + 256 + kReadSize);
    }

    Counts run() {
        // Closed-loop waits end on time rather than up to 50 us late.
        prctl(PR_SET_TIMERSLACK, 1);
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) {
            problem("epoll_create1 failed");
            ++counts_.connectErrors;
            return counts_;
        }
        if (config_.mode != Mode::kClose) connectAll();
        int64_t begin = waitForStart();
        if (config_.mode == Mode::kOpen) {
            runOpen(begin);
        } else {
            runClosed(begin);
        }
        for (Conn& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        ::close(epollFd_);
        return std::move(counts_);
    }

  private:
    // Persistent connections are all open before the clock starts.
    void connectAll() {
        for (Conn& c : conns_)
            open(c);
        int64_t deadline = nowNs() + kSetupLimitNs;
        while (std::any_of(conns_.begin(), conns_.end(),
                           [](const Conn& c) { return c.fd < 0 || c.connecting; })) {
            if (nowNs() > deadline) {
                problem("connections not established within 20 s");
                return;
            }
            for (Conn& c : conns_)
                if (c.fd < 0) open(c);
            poll(10'000'000);
        }
    }

    int64_t waitForStart() {
        unsigned ready = start_.ready.fetch_add(1) + 1;
        if (ready == config_.threads) start_.at.store(nowNs() + 1'000'000);
        int64_t at = 0;
        while ((at = start_.at.load()) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        while (nowNs() < at) {
        }
        return at;
    }

    void runClosed(int64_t begin) {
        end_ = begin + static_cast<int64_t>(config_.seconds * 1e9);
        for (Conn& c : conns_) {
            if (config_.mode == Mode::kClose) {
                start(c);
            } else if (c.fd >= 0) {
                queue(c, config_.depth, 0);
            }
            // A slot whose connect failed during set-up starts with reviveDead.
        }
        for (int64_t now = nowNs(); now < end_; now = nowNs()) {
            reviveDead();
            poll(std::min<int64_t>(end_ - now, dead_ ? 1'000'000 : INT64_MAX));
        }
    }

    void runOpen(int64_t begin) {
        size_t n = conns_.size();
        double period = static_cast<double>(config_.connections) / config_.rate * 1e9;
        measureFrom_ = begin + static_cast<int64_t>(config_.warmupSeconds * 1e9);
        int64_t scheduleEnd = measureFrom_ + static_cast<int64_t>(config_.seconds * 1e9);
        measureTo_ = scheduleEnd;
        // The whole run counts answers (drain included); only the schedule decides which.
        end_ = INT64_MAX;
        std::vector<double> offsets(n);
        for (size_t i = 0; i < n; ++i)
            offsets[i] = period * conns_[i].global / config_.connections;
        uint64_t round = 0;
        size_t cursor = 0;
        auto due = [&] {
            return begin +
                   static_cast<int64_t>(std::llround(static_cast<double>(round) * period + offsets[cursor]));
        };
        for (int64_t next = due(); next < scheduleEnd; next = due()) {
            int64_t now = nowNs();
            if (next > now) {
                reviveDead();
                poll(std::min<int64_t>(next - now, dead_ ? 1'000'000 : INT64_MAX));
                continue;
            }
            Conn& c = conns_[cursor];
            if (next >= measureFrom_) {
                ++counts_.scheduled;
                counts_.sendLag.record(static_cast<uint64_t>(now - next));
            }
            queue(c, 1, next);
            if (++cursor == n) {
                cursor = 0;
                ++round;
            }
        }
        int64_t drainEnd = scheduleEnd + static_cast<int64_t>(config_.drainSeconds * 1e9);
        auto waiting = [&] {
            return std::any_of(conns_.begin(), conns_.end(),
                               [](const Conn& c) { return !c.scheduled.empty(); });
        };
        for (int64_t now = nowNs(); now < drainEnd && waiting(); now = nowNs()) {
            reviveDead();
            poll(std::min<int64_t>(drainEnd - now, dead_ ? 1'000'000 : INT64_MAX));
        }
        for (Conn& c : conns_)
            forgetScheduled(c);
    }

    // Requests of the measured window that will never be answered count as unanswered.
    void forgetScheduled(Conn& c) {
        while (!c.scheduled.empty()) {
            int64_t t = c.scheduled.pop();
            if (t >= measureFrom_ && t < measureTo_) ++counts_.unanswered;
        }
    }

    void poll(int64_t timeoutNs) {
        // The open loop spins: a thread that slept would wake late (by hundreds of microseconds
        // on a virtual machine), and that would count in every latency it measures.
        timeoutNs = config_.mode == Mode::kOpen ? 0 : std::max<int64_t>(timeoutNs, 0);
        timespec timeout{static_cast<time_t>(timeoutNs / 1000000000),
                         static_cast<long>(timeoutNs % 1000000000)};
        int n = epoll_pwait2(epollFd_, events_.data(), kMaxEvents, &timeout, nullptr);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(events_[i].data.ptr);
            uint32_t ev = events_[i].events;
            if (c->connecting && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) connected(*c);
            if (c->fd >= 0 && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && !c->connecting)
                readable(*c);
            if (c->fd >= 0 && (ev & EPOLLOUT) && !c->connecting && c->unwritten > 0) flush(*c);
        }
    }

    // Connects the slot. Requests already queued on it (open loop) go once it is connected.
    void open(Conn& c) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return connectFailed(c, "socket failed");
        if (config_.mode != Mode::kClose) {
            // Requests go one or one batch at a time; none may wait for an acknowledgement.
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        int rc = connect(c.fd, reinterpret_cast<const sockaddr*>(&config_.server), sizeof config_.server);
        if (rc != 0 && errno != EINPROGRESS) return connectFailed(c, "connect failed");
        c.connecting = true;
        if (config_.mode == Mode::kClose) {
            // On loopback the handshake is often over by now: the request goes at once, and the
            // socket is watched for writes only if it did not.
            c.inFlight = 1;
            c.unwritten = requestSize_;
            if (writeSome(c) == Write::kFailed) return connectFailed(c, "connect failed");
        }
        epoll_event ev{};
        c.watchingWrites = c.connecting || c.unwritten > 0;
        ev.events = EPOLLIN | EPOLLRDHUP | (c.watchingWrites ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return connectFailed(c, "epoll_ctl failed");
    }

    void connectFailed(Conn& c, const char* what) {
        ++counts_.connectErrors;
        problem(std::string(what) + ": " + std::strerror(errno));
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.connecting = false;
        c.watchingWrites = false;
        // Closed loop: the slot starts afresh. Open loop: its requests wait for the next one.
        if (config_.mode != Mode::kOpen) {
            c.inFlight = 0;
            c.unwritten = 0;
        }
        dead_ = true;
    }

    // Slots whose connect failed get another one, at most every millisecond (out of local
    // ports or descriptors, spinning would not help).
    void reviveDead() {
        if (!dead_) return;
        int64_t now = nowNs();
        if (now - lastRevive_ < 1'000'000) return;
        lastRevive_ = now;
        dead_ = false;
        for (Conn& c : conns_)
            if (c.fd < 0) start(c);
    }

    void connected(Conn& c) {
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) {
            errno = error;
            connectFailed(c, "connect failed");
            return;
        }
        c.connecting = false;
        flush(c);
    }

    // Adds `count` requests to the connection's queue and writes what the socket takes.
    void queue(Conn& c, uint64_t count, int64_t scheduledAt) {
        c.inFlight += count;
        c.unwritten += count * requestSize_;
        if (config_.mode == Mode::kOpen)
            for (uint64_t i = 0; i < count; ++i)
                c.scheduled.push(scheduledAt);
        if (c.fd >= 0 && !c.connecting) flush(c);
    }

    enum class Write { kDone, kBlocked, kFailed };

    Write writeSome(Conn& c) {
        while (c.unwritten > 0) {
            size_t take = std::min<uint64_t>(c.unwritten, pattern_.size() - c.writeOffset);
            ssize_t n = send(c.fd, pattern_.data() + c.writeOffset, take, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                // A socket still connecting says EAGAIN too.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Write::kBlocked;
                return Write::kFailed;
            }
            c.connecting = false;
            c.unwritten -= static_cast<uint64_t>(n);
            c.writeOffset = (c.writeOffset + static_cast<size_t>(n)) % requestSize_;
        }
        return Write::kDone;
    }

    void flush(Conn& c) {
        switch (writeSome(c)) {
        case Write::kDone:
            return watchWrites(c, false);
        case Write::kBlocked:
            return watchWrites(c, true);
        case Write::kFailed:
            lost(c, "send failed");
            return reopen(c);
        }
    }

    void watchWrites(Conn& c, bool on) {
        if (c.watchingWrites == on || c.fd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
        c.watchingWrites = on;
    }

    void readable(Conn& c) {
        for (;;) {
            size_t kept = c.carry.size();
            if (kept > 0) std::memcpy(buffer_.data(), c.carry.data(), kept);
            ssize_t n = recv(c.fd, buffer_.data() + kept, kReadSize, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return ended(c, n < 0);
            int64_t now = nowNs();
            std::string_view data(buffer_.data(), kept + static_cast<size_t>(n));
            while (!data.empty()) {
                if (c.endExpected) {
                    ++counts_.badAnswers;
                    problem("bytes after an answer that ended the connection");
                    return restart(c);
                }
                Parsed p = parseAnswer(data, config_.expectedBody);
                if (p.kind == Parsed::Kind::kIncomplete) break;
                if (p.kind == Parsed::Kind::kBad) {
                    ++counts_.badAnswers;
                    problem(std::string(p.problem) + ": " + printable(data.substr(0, 200)));
                    return restart(c);
                }
                data.remove_prefix(p.consumed);
                if (!answered(c, p.closes, now)) return restart(c);
            }
            c.carry.assign(data);
            if (c.carry.size() > kMaxAnswerHead + 256) {
                ++counts_.badAnswers;
                problem("answer head too long");
                return restart(c);
            }
            // The next requests go once everything received is judged, so that an answer beyond
            // the ones asked for is seen as such.
            bool closedLoop = config_.mode == Mode::kKeepAlive || config_.mode == Mode::kPipelined;
            if (closedLoop && c.inFlight == 0 && !c.endExpected) queue(c, config_.depth, 0);
            // In close mode the end of the stream usually came with the answer: read it now
            // rather than after another wait. Otherwise the level-triggered loop calls again.
            if (!(config_.mode == Mode::kClose && c.endExpected)) return;
        }
    }

    // Counts one good answer; false if it answers no request.
    bool answered(Conn& c, bool closes, int64_t now) {
        if (c.inFlight == 0 || c.unwritten > (c.inFlight - 1) * requestSize_) {
            ++counts_.badAnswers;
            problem("an answer to no request");
            return false;
        }
        --c.inFlight;
        if (config_.mode == Mode::kOpen) {
            int64_t t = c.scheduled.pop();
            if (t >= measureFrom_ && t < measureTo_) {
                ++counts_.answers;
                counts_.latency.record(static_cast<uint64_t>(now - t));
            }
        } else if (now < end_) {
            ++counts_.answers;
        }
        if (config_.mode == Mode::kClose) {
            c.endExpected = true;
        } else if (closes) {
            ++counts_.serverCloses;
            c.endExpected = true;
        }
        return true;
    }

    // The server closed (or reset) the connection.
    void ended(Conn& c, bool reset) {
        bool expected = c.endExpected && !reset && c.carry.empty();
        if (!expected) lost(c, reset ? "connection reset" : "closed before answering");
        std::vector<int64_t> again;
        // Open loop: requests sent after an answer that closed go again on the new connection.
        while (!c.scheduled.empty())
            again.push_back(c.scheduled.pop());
        reopen(c);
        for (int64_t t : again)
            queue(c, 1, t);
    }

    void lost(Conn& c, const char* what) {
        ++counts_.lostConnections;
        problem(std::string(what) + (c.inFlight > 0 ? " with requests unanswered" : ""));
        forgetScheduled(c);
    }

    // A bad answer: nothing more on this connection can be trusted.
    void restart(Conn& c) {
        forgetScheduled(c);
        reopen(c);
    }

    void closeConn(Conn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.connecting = false;
        c.watchingWrites = false;
        c.inFlight = 0;
        c.unwritten = 0;
        c.writeOffset = 0;
        c.carry.clear();
        c.endExpected = false;
        c.scheduled.clear();
    }

    // A fresh connection in the same slot, while the run lasts.
    void reopen(Conn& c) {
        closeConn(c);
        if (nowNs() < end_) start(c);
    }

    // Opens the slot and, in the closed-loop modes, sends its first requests.
    void start(Conn& c) {
        open(c);
        if (c.fd >= 0 && (config_.mode == Mode::kKeepAlive || config_.mode == Mode::kPipelined))
            queue(c, config_.depth, 0);
    }

    void problem(const std::string& what) {
        if (counts_.firstProblem.empty()) counts_.firstProblem = what;
    }

    static std::string printable(std::string_view bytes) {
        std::string out;
        for (char ch : bytes) {
            if (ch == '\r') {
                out += "\\r";
            } else if (ch == '\n') {
                out += "\\n";
            } else if (ch >= 0x20 && ch < 0x7f) {
                out += ch;
            } else {
                out += '?';
            }
        }
        return out;
    }

    const Config& config_;
    Start& start_;
    std::vector<Conn> conns_;
    std::string pattern_;
    size_t requestSize_ = 0;
    std::vector<char> buffer_;
    std::array<epoll_event, kMaxEvents> events_{};
    int epollFd_ = -1;
    int64_t end_ = 0;
    bool dead_ = false;
    int64_t lastRevive_ = 0;
    int64_t measureFrom_ = 0;
    int64_t measureTo_ = 0;
    Counts counts_;
};

} // namespace

Counts runThread(const Config& config, unsigned index, Start& start) {
    return Worker(config, index, start).run();
}

} // namespace bench::load

// SPDX-License-Identifier: Apache-2.0
// One thread of the load generator: an epoll loop over its share of the connections, in one of
// four modes. Every answer goes through parseAnswer; only good answers count.
//
//   keep-alive   each connection sends one request, waits for its answer, sends the next
//   pipelined    each connection writes `depth` requests at once and writes again when all
//                of them are answered
//   close        each connection slot connects, sends one request with "Connection: close",
//                reads the answer and then the end of the stream, closes, and starts again
//   open         each connection sends on a fixed schedule whatever the answers do (requests
//                queue up on the connection if the server falls behind); a request's latency
//                runs from its scheduled send time, so a stall counts in full against every
//                request it delays. Its threads spin rather than sleep between sends, so that
//                their own wake-ups add nothing to the latencies they measure

#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "bench/load/histogram.h"

namespace bench::load {

enum class Mode { kKeepAlive, kPipelined, kClose, kOpen };

struct Config {
    Mode mode = Mode::kKeepAlive;
    sockaddr_in server{};
    unsigned threads = 1;
    unsigned connections = 1;
    unsigned depth = 1;
    double seconds = 1;
    // Open loop: requests per second over all connections; the first warmupSeconds of the
    // schedule are sent but not counted, and answers still missing drainSeconds after the last
    // scheduled send count as failures.
    double rate = 0;
    double warmupSeconds = 0;
    double drainSeconds = 1;
    std::string host = "127.0.0.1";
    std::string expectedBody = "{\"success\":true}";
};

struct Counts {
    uint64_t answers = 0;         // good answers within the measured window
    uint64_t badAnswers = 0;      // wrong status, framing or body
    uint64_t connectErrors = 0;   // connect failed or the connection was refused
    uint64_t lostConnections = 0; // reset, or closed by the server with requests unanswered
    uint64_t unanswered = 0;      // open loop: still missing when the drain time was over
    uint64_t serverCloses = 0;    // keep-alive: the server said "Connection: close" and closed
    uint64_t scheduled = 0;       // open loop: requests scheduled within the measured window
    Histogram latency;            // open loop: from scheduled send time to answer
    Histogram sendLag;            // open loop: from scheduled send time to the actual send
    std::string firstProblem;

    uint64_t failures() const { return badAnswers + connectErrors + lostConnections + unanswered; }
    void merge(const Counts& other);
};

// Shared by the threads of one run: every thread connects first, then all start together.
struct Start {
    std::atomic<unsigned> ready{0};
    std::atomic<int64_t> at{0}; // CLOCK_MONOTONIC ns; 0 until every thread is ready
};

// Runs thread `index` of `config` (its connections are index, index + threads, ...) and
// returns what it counted. `start` is shared by all threads of the run.
Counts runThread(const Config& config, unsigned index, Start& start);

int64_t nowNs();

} // namespace bench::load

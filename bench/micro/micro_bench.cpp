// SPDX-License-Identifier: Apache-2.0
// Micro-benchmarks of the health request's hot path: reading its head, composing its answer,
// and serving it end to end over an in-memory stream. Each reports heap allocations per request
// (counted by replacing the global operator new), which must be zero once the worker is warm.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/head_parser.h"
#include "http/response_writer.h"
#include "io/output_buffer.h"
#include "io/stream.h"
#include "router/router.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::string_view kHealthRequest = "GET /health HTTP/1.1\r\n"
                                            "Host: 127.0.0.1:8080\r\n"
                                            "User-Agent: kube-probe/1.29\r\n"
                                            "Accept: */*\r\n"
                                            "Connection: keep-alive\r\n"
                                            "\r\n";

constexpr std::string_view kHealthBody = R"({"success":true})";

// The program's handler, as cmd/server registers it.
void handleHealth(http::ResponseWriter& w, const http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.setStatus(200);
    w.writeBody(kHealthBody);
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                      benchmark::Counter::kAvgIterations);
}

// Reads the heads in turn, over and over, where they lie (none of them is folded, so reading
// leaves them as they are).
void readHeads(benchmark::State& state, std::span<std::string> heads) {
    std::uint64_t before = 0;
    bool warm = false;
    std::size_t next = 0;
    for (auto _ : state) {
        http::HeadParser parser;
        http::Request request;
        auto result = parser.feed(heads[next], request);
        next = next + 1 == heads.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(result);
        if (!warm) {
            warm = true;
            before = allocations.load();
        }
    }
    reportAllocations(state, before);
}

void readHead(benchmark::State& state, std::string_view head) {
    std::string heads[] = {std::string(head)};
    readHeads(state, heads);
}

// A probe's head, as one prober sends it again and again.
void BM_ReadHead(benchmark::State& state) { readHead(state, kHealthRequest); }
BENCHMARK(BM_ReadHead);

// Probe heads that differ in their last field, read in turn.
std::vector<std::string> unseenHeads() {
    std::vector<std::string> heads;
    for (int i = 10; i < 74; ++i) {
        std::string head(kHealthRequest);
        head.insert(head.size() - 2, "X-Probe: " + std::to_string(i) + "\r\n");
        heads.push_back(head);
    }
    return heads;
}

void BM_ReadUnseenHead(benchmark::State& state) {
    std::vector<std::string> heads = unseenHeads();
    readHeads(state, heads);
}
BENCHMARK(BM_ReadUnseenHead);

// A browser's head: fifteen fields, long values, names in both cases.
constexpr std::string_view kBrowserRequest =
    "GET /health?verbose=1 HTTP/1.1\r\n"
    "Host: status.example.com\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

void BM_ReadBrowserHead(benchmark::State& state) { readHead(state, kBrowserRequest); }
BENCHMARK(BM_ReadBrowserHead);

void BM_ComposeHealthAnswer(benchmark::State& state) {
    std::string head(kHealthRequest);
    http::HeadParser parser;
    http::Request request;
    parser.feed(head, request);
    io::OutputBuffer out;
    std::uint64_t before = allocations.load();
    for (auto _ : state) {
        http::ResponseWriter writer(request, out);
        handleHealth(writer, request);
        io::Task<void> finish = writer.finish();
        finish.start();
        benchmark::DoNotOptimize(out.pending().data());
        out.clear();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ComposeHealthAnswer);

// A stream that hands out one health request per read and swallows the answers.
class LoopbackStream final : public io::Stream {
public:
    std::size_t budget = 0; // requests left to hand out
    std::size_t writes = 0;

    io::IoResult tryRead(std::span<char> into) override {
        if (budget == 0) return {0, 0};
        --budget;
        kHealthRequest.copy(into.data(), kHealthRequest.size());
        return {static_cast<ssize_t>(kHealthRequest.size()), 0};
    }
    io::IoResult tryWrite(std::span<const char> from) override {
        ++writes;
        return {static_cast<ssize_t>(from.size()), 0};
    }
    bool waitReadable(std::coroutine_handle<>) override { return false; }
    bool waitWritable(std::coroutine_handle<>) override { return false; }
    void waitFor(std::chrono::milliseconds, std::coroutine_handle<> h) override { h.resume(); }
    void shutdownWrite() override {}
    std::string peerAddress() const override { return "127.0.0.1:1"; }
};

void BM_ServeHealthRequest(benchmark::State& state) {
    router::Router routes;
    routes.handle("/health", handleHealth);
    routes.freeze();
    router::Dispatcher dispatcher(routes);
    constexpr std::size_t kPerConnection = 1000;
    // Warm the per-thread pools with one connection first.
    {
        LoopbackStream warm;
        warm.budget = 2;
        io::Task<void> t = http::serveConnection(warm, dispatcher);
        t.start();
    }
    std::uint64_t before = allocations.load();
    std::uint64_t requests = 0;
    while (state.KeepRunningBatch(kPerConnection)) {
        LoopbackStream stream;
        stream.budget = kPerConnection;
        io::Task<void> t = http::serveConnection(stream, dispatcher);
        t.start();
        requests += kPerConnection;
        state.counters["writes/req"] = static_cast<double>(stream.writes) / kPerConnection;
    }
    // The connection's own frame is one allocation per connection, not per request.
    state.counters["allocs/req"] = static_cast<double>(allocations.load() - before) / static_cast<double>(requests);
}
BENCHMARK(BM_ServeHealthRequest);

} // namespace

BENCHMARK_MAIN();

// SPDX-License-Identifier: Apache-2.0
// Dispatching a request whose path is already canonical must not touch the heap: the health
// probe is the request this server exists for. This file replaces the global allocation
// functions of the test program to count allocations on the calling thread while asked to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "http/response_writer.h"
#include "io/output_buffer.h"
#include "router/router.h"
#include "support/test_io.h"

namespace {
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;
} // namespace

void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace router {
namespace {

void handleProbe(http::ResponseWriter& writer, const http::Request&) {
    writer.header().set("Content-Type", "application/json");
    writer.setStatus(200);
    writer.writeBody(R"({"success":true})");
}

class HotPathTest : public ::testing::Test {
protected:
    HotPathTest() {
        EXPECT_EQ(router_.handle("/health", handleProbe), "");
        router_.freeze();
    }

    // Heap allocations made while the dispatcher answers the request (the finish step and the
    // buffers are the server's, and not counted here).
    std::size_t allocationsWhileDispatching(std::string_view method, std::string_view path) {
        http::Request request;
        request.method = method;
        request.target = path;
        request.path = path;
        io::OutputBuffer out;
        http::ResponseWriter writer(request, out);

        allocations = 0;
        countAllocations = true;
        io::Task<void> serving = dispatcher_.serve(writer, request);
        bool done = testing_io::runUntilBlocked(serving);
        countAllocations = false;
        EXPECT_TRUE(done);
        serving.result();
        return allocations;
    }

    Router router_;
    Dispatcher dispatcher_{router_};
};

TEST_F(HotPathTest, CanonicalPathsAreAnsweredWithoutAllocating) {
    // Long enough that building it as a string could not hide in a small-string buffer.
    constexpr std::string_view kLongPath = "/a/canonical/path/that/no/row/matches/";
    // Warm the coroutine frame pool, as a worker's first request does.
    allocationsWhileDispatching("GET", "/health");

    struct Row {
        const char* label;
        std::string_view method;
        std::string_view path;
    };
    const Row rows[] = {
        {"the health probe", "GET", "/health"},
        {"another method", "HEAD", "/health"},
        {"not found", "GET", kLongPath},
        {"CONNECT, looked up as it is", "CONNECT", "//a/path/that/is/not/canonical/at/all"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(allocationsWhileDispatching(row.method, row.path), 0u);
    }

    // The count is real: a redirect builds its target.
    EXPECT_GT(allocationsWhileDispatching("GET", "//a/path/to/redirect/somewhere/else"), 0u);
}

} // namespace
} // namespace router

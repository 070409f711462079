#include "router/router.h"

#include <atomic>
#include <cstring>

#include "http/scan.h"
#include "router/answers.h"
#include "router/canonical_path.h"

namespace router {

namespace {

// The last path a thread routed, with the route it got: probes ask for the same path over and
// over, and a frozen table routes a path the same way every time.
struct LastRoute {
    static constexpr std::size_t kMostBytes = 64;
    std::uint64_t router = 0; // 0: nothing remembered
    std::size_t size = 0;
    bool canonical = false;
    HandlerFunc handler = nullptr;
    char path[kMostBytes] = {};
};
// Built at compile time: looking at it takes no check whether the thread has built it yet.
constinit thread_local LastRoute lastRoute;

} // namespace

std::uint64_t Router::newId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string Router::handle(std::string pattern, HandlerFunc handler) {
    if (frozen_) return "router: registration after serving began: " + pattern;
    if (pattern.empty()) return "router: invalid pattern";
    if (handler == nullptr) return "router: no handler for " + pattern;
    if (lookup(pattern) != nullptr) return "router: multiple registrations for " + pattern;
    rows_.push_back(Row{std::move(pattern), handler});
    return {};
}

HandlerFunc Router::lookup(std::string_view path) const {
    for (const Row& row : rows_) {
        if (row.pattern == path) return row.handler;
    }
    return nullptr;
}

Router::Route Router::route(std::string_view path) const {
    const LastRoute& last = lastRoute;
    if (last.router == id_ && last.size == path.size() &&
        http::scan::sameBytes(path.data(), last.path, path.size()))
        return {last.canonical, last.handler};
    return routeAnew(path);
}

// Kept out of line so that the remembered route is taken with little to set up.
[[gnu::noinline]] Router::Route Router::routeAnew(std::string_view path) const {
    Route found{isCanonicalPath(path), lookup(path)};
    // Only a frozen table routes a path the same way every time.
    if (!frozen_ || path.size() > LastRoute::kMostBytes) return found;
    LastRoute& last = lastRoute;
    last.router = id_;
    last.size = path.size();
    last.canonical = found.canonical;
    last.handler = found.handler;
    std::memcpy(last.path, path.data(), path.size());
    return found;
}

void Router::serve(http::ResponseWriter& writer, const http::Request& request) const {
    if (request.target == "*") {
        respondStarTarget(writer, request);
        return;
    }

    Route found = route(request.path);
    // A CONNECT target names an authority, not a path: there is nothing to put in canonical
    // form and nowhere sensible to redirect to.
    if (request.method != "CONNECT" && !found.canonical) {
        respondRedirect(writer, request, canonicalPath(request.path));
        return;
    }

    if (HandlerFunc handler = found.handler) {
        handler(writer, request);
    } else {
        respondNotFound(writer, request);
    }
}

io::Task<void> Dispatcher::serve(http::ResponseWriter& writer, const http::Request& request) {
    if (isServerWideOptions(request)) return respondOptions(writer, request);
    // The router's answers never wait: they need no frame.
    router_.serve(writer, request);
    return io::Task<void>::finished();
}

} // namespace router

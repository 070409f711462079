// SPDX-License-Identifier: Apache-2.0
#include "router/router.h"

#include "router/answers.h"
#include "router/canonical_path.h"

namespace router {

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

void Router::serve(http::ResponseWriter& writer, const http::Request& request) const {
    if (request.target == "*") {
        respondStarTarget(writer, request);
        return;
    }

    // A CONNECT target names an authority, not a path: there is nothing to put in canonical
    // form and nowhere sensible to redirect to.
    if (request.method != "CONNECT" && !isCanonicalPath(request.path)) {
        respondRedirect(writer, request, canonicalPath(request.path));
        return;
    }

    if (HandlerFunc handler = lookup(request.path)) {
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

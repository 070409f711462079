// SPDX-License-Identifier: Apache-2.0
#include "router/canonical_path.h"

namespace router {

namespace {

bool isDotSegment(std::string_view segment) {
    return segment == "." || segment == "..";
}

} // namespace

std::string canonicalPath(std::string_view path) {
    if (path.empty()) return "/";

    std::string out;
    out.reserve(path.size() + 1);
    out.push_back('/');
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(at, end - at);
        at = end + 1;

        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Back to the slash in front of the last kept segment; at the root there is none.
            if (out.size() > 1) {
                std::size_t slash = out.rfind('/');
                out.resize(slash == 0 ? 1 : slash);
            }
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(segment);
    }
    if (path.back() == '/' && out.size() > 1) out.push_back('/');
    return out;
}

bool isCanonicalPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // Every segment between the leading slash and the end must be kept as it is: none empty
    // (a doubled slash) and none a dot segment. Only the last one may be empty, which is a
    // trailing slash; for "/" alone that is the root itself.
    std::size_t at = 1;
    for (;;) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) return !isDotSegment(path.substr(at));
        std::string_view segment = path.substr(at, end - at);
        if (segment.empty() || isDotSegment(segment)) return false;
        at = end + 1;
    }
}

} // namespace router

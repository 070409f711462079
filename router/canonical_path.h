// SPDX-License-Identifier: Apache-2.0
#pragma once
// The canonical form of a decoded request path: runs of slashes folded, "." segments dropped,
// ".." segments dropped with the segment before them, a trailing slash kept.

#include <string>
#include <string_view>

namespace router {

std::string canonicalPath(std::string_view path);

// Whether canonicalPath(path) == path, decided without building anything: the router asks this
// on every request and builds the canonical form only for a path that needs a redirect.
bool isCanonicalPath(std::string_view path);

} // namespace router

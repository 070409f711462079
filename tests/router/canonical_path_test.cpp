// SPDX-License-Identifier: Apache-2.0
#include "router/canonical_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace router {
namespace {

struct CanonicalRow {
    const char* label;
    std::string_view path;
    std::string_view canonical;
};

const CanonicalRow kCanonicalRows[] = {
    {"empty path is the root", "", "/"},
    {"root stays", "/", "/"},
    {"plain path stays", "/health", "/health"},
    {"trailing slash stays", "/health/", "/health/"},
    {"leading double slash", "//health", "/health"},
    {"slash run inside", "/a///b", "/a/b"},
    {"only slashes", "///", "/"},
    {"dot segment", "/./health", "/health"},
    {"dot-dot drops the segment before it", "/a/../health", "/health"},
    {"dot-dot at the root is dropped", "/../health", "/health"},
    {"dot-dot runs past the root", "/a/../../../health", "/health"},
    {"trailing dot", "/health/.", "/health"},
    {"dot then trailing slash", "/health/./", "/health/"},
    {"double trailing slash", "/health//", "/health/"},
    {"trailing dot-dot to the root", "/health/..", "/"},
    {"trailing dot-dot and slash to the root", "/health/../", "/"},
    {"dot-dot drops the nearest remaining segment", "/a/b/./../c", "/a/c"},
    {"dot-dot after a dropped dot-dot", "/a/b/c/../../d", "/a/d"},
    {"dot-dot after a slash run", "/a//..//b", "/b"},
    {"three dots are an ordinary segment", "/.../health", "/.../health"},
    {"dot-prefixed names are ordinary", "/.a/..b/b.", "/.a/..b/b."},
    {"decoded bytes stay as they are", "/a b/%2e%2e/\x80?#", "/a b/%2e%2e/\x80?#"},
    {"relative path gets a slash", "health", "/health"},
    {"relative path with trailing slash", "a/", "/a/"},
    {"relative dot", ".", "/"},
    {"relative dot-dot", "..", "/"},
    {"relative dot-dot then a name", "../a", "/a"},
    {"root dot with slash", "/./", "/"},
    {"root dot-dot with slash", "/../", "/"},
};

TEST(CanonicalPath, Table) {
    for (const CanonicalRow& row : kCanonicalRows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(canonicalPath(row.path), row.canonical);
        EXPECT_EQ(isCanonicalPath(row.path), row.path == row.canonical);
    }
}

// The router only builds the canonical form when the quick check says the path differs from
// it; the two must agree on every path, or a request is redirected to itself (or a path that
// needs a redirect is served as it is). Every path over these bytes up to this length covers
// every arrangement of slash runs, dot segments and names that the rules tell apart.
TEST(CanonicalPath, QuickCheckAgreesWithTheCanonicalFormOnEveryShortPath) {
    constexpr std::string_view kAlphabet = "/.a";
    constexpr std::size_t kMaxLength = 8;
    std::vector<std::string> paths{""};
    for (std::size_t start = 0; start < paths.size(); ++start) {
        if (paths[start].size() == kMaxLength) continue;
        for (char c : kAlphabet)
            paths.push_back(paths[start] + c);
    }

    for (const std::string& path : paths) {
        SCOPED_TRACE("path \"" + path + "\"");
        std::string canonical = canonicalPath(path);
        ASSERT_EQ(isCanonicalPath(path), canonical == path);
        // The canonical form is a fixed point, rooted, and free of empty and dot segments.
        ASSERT_EQ(canonicalPath(canonical), canonical);
        ASSERT_TRUE(isCanonicalPath(canonical));
        ASSERT_EQ(canonical.front(), '/');
        ASSERT_EQ(canonical.find("//"), std::string::npos);
    }
}

} // namespace
} // namespace router

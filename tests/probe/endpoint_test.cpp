// SPDX-License-Identifier: Apache-2.0
#include "cmd/probe/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the addresses the probe will try, both the default pair and those parsed from an
// argument. Either way the result is a list with an empty error, or, for a refused argument, an
// empty list with an error that quotes it. The order of the list matters and is checked along with
// the texts.
TEST(Endpoints, DefaultIsTheServerPortOnLoopbackIpv4First) {
    probe::Endpoints e = probe::defaultEndpoints();
    ASSERT_TRUE(e.error.empty());
    // Asserted, not expected, because the lines below index both entries.
    ASSERT_EQ(e.list.size(), 2u);
    EXPECT_EQ(e.list[0].text, "127.0.0.1:8080");
    EXPECT_EQ(e.list[0].address.ss_family, AF_INET);
    EXPECT_EQ(e.list[1].text, "[::1]:8080");
    EXPECT_EQ(e.list[1].address.ss_family, AF_INET6);
}

TEST(Endpoints, ArgumentTable) {
    struct Row {
        const char* argument;
        std::vector<std::string> texts; // empty: refused
    };
    const Row rows[] = {
        {"127.0.0.1:8080", {"127.0.0.1:8080"}},
        {"10.1.2.3:1", {"10.1.2.3:1"}},
        {"[::1]:9000", {"[::1]:9000"}},
        {"[2001:db8::7]:65535", {"[2001:db8::7]:65535"}},
        {"localhost:8081", {"127.0.0.1:8081", "[::1]:8081"}},
        {"127.0.0.1", {}},
        {"127.0.0.1:", {}},
        {"127.0.0.1:0", {}},
        {"127.0.0.1:65536", {}},
        {"127.0.0.1:80x", {}},
        {"127.0.0.1:+80", {}},
        {":8080", {}},
        {"::1:8080", {}},
        {"[::1:8080", {}},
        {"[127.0.0.1]:8080", {}},
        {"example.com:8080", {}},
        {"", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        probe::Endpoints e = probe::parseEndpoints(row.argument);
        if (row.texts.empty()) {
            EXPECT_TRUE(e.list.empty());
            // For the empty argument this search matches in any text, so that row really rests on
            // the list being empty.
            EXPECT_NE(e.error.find(row.argument), std::string::npos) << e.error;
            continue;
        }
        EXPECT_TRUE(e.error.empty()) << e.error;
        std::vector<std::string> texts;
        for (const probe::Endpoint& endpoint : e.list)
            texts.push_back(endpoint.text);
        // Compares count and order at once: localhost must give IPv4 first, then IPv6.
        EXPECT_EQ(texts, row.texts);
    }
}

} // namespace

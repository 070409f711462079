// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the soak client sends and what the server must answer to it, byte for byte. Every answer
// is written out here from the rules of the protocol, never taken from the server; the 29 bytes
// of a Date value are held as kDateMark and checked for their form instead.

#include <cstddef>
#include <string>
#include <vector>

namespace soak {

inline constexpr char kDateMark = '\x01';
inline constexpr std::size_t kDateBytes = 29;
// A head that never ends and takes exactly the server's head budget.
inline constexpr std::size_t kHeadBudget = 1048576 + 4096;

// One write of the client and the bytes that must come back for it before the next write.
struct Step {
    std::string send;
    std::string expect;
    int requests = 1;
};

// A run of steps on one connection. After the last step the connection either carries the next
// script or must be ended by the server (and only then).
struct Script {
    std::string name;
    std::vector<Step> steps;
    bool serverCloses = false;
    unsigned weight = 0; // relative frequency among all scripts
    int requests() const {
        int n = 0;
        for (const Step& s : steps)
            n += s.requests;
        return n;
    }
};

// Every script of the mix, with its weight. Built once; the same table serves every run.
const std::vector<Script>& catalogue();
// The script that checks a new connection before it is counted as held.
const Script& firstExchange();

} // namespace soak

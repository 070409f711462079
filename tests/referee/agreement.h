// SPDX-License-Identifier: Apache-2.0
#pragma once
// The referee's verdict on one byte stream in one split: the server's reading against llhttp's.
//
// Message by message, while both keep the connection: method, target and version must agree;
// once the server ends the connection after a message, nothing more is compared (where that
// message ends no longer matters, since nothing after it is read); while both keep it, the end
// of the message and its body must agree too. A side that accepts what the other refuses, or
// that has finished a head or a body the other still waits for, disagrees. A disagreement is
// excused only by one of the deliberate differences, and never when the two keep the connection
// but end the message apart.

#include <optional>
#include <string>
#include <vector>

#include "referee/differences.h"
#include "referee/disagreement.h"
#include "referee/reading.h"

namespace referee {

// The first disagreement between the two readings, if any.
std::optional<Disagreement> firstDisagreement(const Reading& ours, const Reading& theirs);

struct Verdict {
    std::optional<Disagreement> disagreement;
    const Difference* excusedBy = nullptr;
    std::string fault; // the server was not consistent with itself (ServerReading::inconsistency)
    Reading ours;
    Reading theirs;

    bool agrees() const { return fault.empty() && (!disagreement || excusedBy != nullptr); }
    // The readings, what parted them, and what excused it.
    std::string explain(const std::string& bytes) const;
};

// Compares two readings of `bytes` and looks the disagreement up among the deliberate differences.
Verdict judge(const std::string& bytes, const Reading& ours, const Reading& theirs);

// Both parsers' readings of `bytes` split at `cuts`, judged.
Verdict checkFraming(const std::string& bytes, const std::vector<std::size_t>& cuts);

} // namespace referee

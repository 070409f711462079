// SPDX-License-Identifier: Apache-2.0
#pragma once
// The deliberate differences between this server's reading of requests and llhttp's: the only
// disagreements the referee lets pass. Each is one kind of disagreement, with its reason, and a
// predicate that recognises it from the bytes of the message in question alone. Keep each as
// narrow as the bytes allow: a class that matches more hides faults.

#include <span>
#include <string_view>

#include "referee/disagreement.h"

namespace referee {

struct Difference {
    std::string_view name;
    std::string_view reason;
    Kind kind;
    // `message`: the stream from the message's first byte to its end.
    bool (*matches)(std::string_view message);
    // For a head the server refuses: the start of its refusal's status line after the version
    // ("417 ", "400 Bad Request: malformed Host header"), which names the check that refused it;
    // empty where any refusal will do.
    std::string_view refusal = {};
};

std::span<const Difference> deliberateDifferences();

// The deliberate difference that explains a disagreement of `kind` in `message`, or nullptr;
// `ourRefusal` is the status line of the server's refusal, if it refused. A message that both
// sides keep the connection after but end apart is never explained.
const Difference* excuse(Kind kind, std::string_view message, std::string_view ourRefusal = {});

} // namespace referee

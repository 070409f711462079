// SPDX-License-Identifier: Apache-2.0
#include "io/loop_failure.h"

#include "logging/logger.h"

namespace io {

namespace {
// Builds the fatal line from prefix, call and error text; failLoop() passes it to
// logging::endServing(), on which its own promise not to return rests.
constexpr std::string_view kLoopErrorPrefix = "event loop: ";
} // namespace

std::string loopErrorText(std::string_view call, int error) {
    std::string text(kLoopErrorPrefix);
    text += call;
    text += ": ";
    text += logging::errorText(error);
    return text;
}

void failLoop(std::string_view call, int error) {
    logging::endServing(loopErrorText(call, error));
}

} // namespace io

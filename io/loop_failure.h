// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an event loop does when a system call it cannot do without fails for good: the process
// ends with its fatal line naming the call, never by a signal.

#include <string>
#include <string_view>

namespace io {

// "event loop: epoll_create1: too many open files": `call` failed with `error`.
std::string loopErrorText(std::string_view call, int error);

// Ends the process with the fatal line of loopErrorText() and exit status 1.
[[noreturn]] void failLoop(std::string_view call, int error);

} // namespace io

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Memory running out, for the logger's tests: the test executable replaces the global operator
// new, and a test's child can make every allocation after a point fail with std::bad_alloc, as
// it would when memory is gone. Only the lines that end the process are written then.

namespace faults {

// From now on operator new fails in this process (call it in a child that is about to end).
void runOutOfMemory();

} // namespace faults

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Faults injected into the system calls of the accept loop and of the event loops. The server's
// test executable is linked with -Wl,--wrap for each call named here, so the calls that the
// libraries make land in wrappers that do what a script says, or pass the call on untouched.
// Nothing of this is in the server's own build.
//
// io_uring work is not a system call of its own: the wrappers of the two calls that hand the
// queue to the kernel rewrite a scripted connection's queued receives and sends first, so that
// the kernel itself completes them with the scripted result (a no-op that reports it), sends
// fewer bytes, or ends a multishot receive after its first completion.

#include <cstddef>
#include <string>
#include <vector>

namespace faults {

// --- The accept loop ---

// The next accept4 calls fail with these errors, in order; a 0 lets that call through.
void scriptAccepts(std::vector<int> errors);
bool acceptsDone();

// While alive on a thread, that thread's sleeps return at once and are recorded instead.
class RecordedSleeps {
  public:
    RecordedSleeps();
    ~RecordedSleeps();
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;
};
// The sleeps recorded so far, in milliseconds; taking them clears the record.
std::vector<long> takeSleeps();

// --- One connection ---

// What one call does instead of its work. The default lets it through.
struct Action {
    int error = 0;          // fail with this errno (io_uring: complete with -error)
    std::size_t atMost = 0; // a send takes at most this many bytes (0: all it is given)
    bool single = false;    // io_uring: the receive is armed for one completion, not many
};

struct Script {
    // One action per call in turn: each recv (epoll) or each receive armed (io_uring; a
    // multishot receive is armed once for many completions), and each send or send queued.
    std::vector<Action> receives{};
    std::vector<Action> sends{};
    // The accepted socket's send buffer is set this small (0: left alone), so that sends are
    // cut short and would block for real, as with a peer that reads slowly.
    int sendBuffer = 0;
};

// The connection the server accepts from local port `peerPort` follows `script`.
void scriptConnection(unsigned short peerPort, Script script);
// Every action of that script has been taken.
bool connectionDone(unsigned short peerPort);

// What the real calls did for that connection's sends: how many took fewer bytes than offered,
// and how many would have blocked.
struct SendsSeen {
    int cutShort = 0;
    int wouldBlock = 0;
};
SendsSeen sendsSeen(unsigned short peerPort);

// --- Entries into the kernel of the loops ---

enum class Entry {
    EpollWait,   // epoll_wait, the epoll loop's wait
    UringSubmit, // io_uring_submit: a full submission queue handed over early
    UringWait,   // io_uring_submit_and_wait_timeout: the io_uring loop's wait
    UringWake,   // eventfd_write: the accept thread wakes an io_uring loop for a batch
};
// The next `count` calls of `entry` fail with `error` without reaching the kernel.
void failEntries(Entry entry, int error, int count);
int entriesLeft(Entry entry);
// While held, an io_uring loop that is about to wait stays before its wait: what arrives
// meanwhile is all there when it goes on, and one pass acts on all of it.
void holdLoopWaits(bool held);

// Whether the kernel lets a no-op report a chosen result; without it no io_uring completion can
// be scripted (the reason is returned when not).
bool canScriptCompletions(std::string* why);

// Forgets every script.
void reset();

} // namespace faults

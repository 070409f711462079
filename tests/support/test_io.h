// SPDX-License-Identifier: Apache-2.0
#pragma once
// In-memory byte stream for tests: the peer's bytes are scripted as a list of pieces (one piece
// per read at most), everything written is collected, and waits are recorded instead of slept.

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "io/stream.h"
#include "io/task.h"

namespace testing_io {

class MemoryStream : public io::Stream {
public:
    // Pieces the peer sends, in order; each read returns at most one piece (or part of one).
    std::deque<std::string> input;
    // After the last piece: the end of the stream (true) or a peer that stays silent (false).
    bool endAfterInput = true;
    // A read failure instead of the end of the stream (errno), when non-zero.
    int readError = 0;
    // Fail every write with this errno, when non-zero.
    int writeError = 0;
    // At most this many bytes per write (to exercise partial writes).
    std::size_t writeChunk = SIZE_MAX;

    std::string output;
    std::vector<std::size_t> writeSizes; // one entry per successful write
    // Input bytes handed out so far, and that count at each successful write: shows whether an
    // answer left before or after some bytes of the peer were read.
    std::size_t taken = 0;
    std::vector<std::size_t> takenAtWrite;
    std::size_t reads = 0;
    bool shutdown = false;
    std::vector<std::chrono::milliseconds> sleeps;
    // Output size when shutdownWrite() was called.
    std::size_t outputAtShutdown = 0;
    // Whether the connection said that its last writes may wait for the end of the stream.
    bool endAnnounced = false;

    io::IoResult tryRead(std::span<char> into) override {
        ++reads;
        if (into.empty()) return {0, 0};
        if (input.empty()) {
            if (readError) return {-1, readError};
            if (endAfterInput) return {0, 0};
            return {-1, io::IoResult::kWouldBlock};
        }
        std::string& piece = input.front();
        std::size_t n = std::min(piece.size(), into.size());
        piece.copy(into.data(), n);
        piece.erase(0, n);
        if (piece.empty()) input.pop_front();
        taken += n;
        return {static_cast<ssize_t>(n), 0};
    }
    io::IoResult tryWrite(std::span<const char> from) override {
        if (writeError) return {-1, writeError};
        std::size_t n = std::min(from.size(), writeChunk);
        output.append(from.data(), n);
        writeSizes.push_back(n);
        takenAtWrite.push_back(taken);
        return {static_cast<ssize_t>(n), 0};
    }
    bool waitReadable(std::coroutine_handle<> waiter) override {
        if (!input.empty() || endAfterInput || readError) return false;
        parked = waiter;
        return true;
    }
    bool waitWritable(std::coroutine_handle<> /*waiter*/) override { return false; }
    void waitFor(std::chrono::milliseconds delay, std::coroutine_handle<> waiter) override {
        sleeps.push_back(delay);
        waiter.resume();
    }
    void shutdownWrite() override {
        shutdown = true;
        outputAtShutdown = output.size();
    }
    void endAfterWrites() override { endAnnounced = true; }
    std::string peerAddress() const override { return "192.0.2.7:40000"; }

    // Adds bytes from the peer and wakes a parked reader.
    void send(std::string bytes) {
        input.push_back(std::move(bytes));
        wake();
    }
    // The peer ends the stream.
    void end() {
        endAfterInput = true;
        wake();
    }
    bool waiting() const { return static_cast<bool>(parked); }
    // Whether a read would find something scripted: bytes, the end of the stream or a failure.
    bool scripted() const { return !input.empty() || endAfterInput || readError != 0; }
    // Resumes a parked reader for as long as the script holds something for it. A reader may
    // park again at once (waiting for readiness is not a read), so one wake-up is not enough.
    void pump() {
        while (parked && scripted()) std::exchange(parked, {}).resume();
    }

private:
    void wake() { pump(); }
    std::coroutine_handle<> parked;
};

// Starts `task` and keeps it going while the script holds input for it. Returns whether it ran
// to its end; false means it waits for the peer (send() and end() go on with it).
template <typename T>
bool runScript(MemoryStream& stream, io::Task<T>& task) {
    task.start();
    stream.pump();
    return task.done();
}

// Starts `task` and returns whether it ran to its end without waiting for the peer.
template <typename T>
bool runUntilBlocked(io::Task<T>& task) {
    task.start();
    return task.done();
}

} // namespace testing_io

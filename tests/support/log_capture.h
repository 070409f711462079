// SPDX-License-Identifier: Apache-2.0
#pragma once
// A test fixture that sends the process logger's lines into a sequenced-packet socket: every
// write(2) arrives as one packet, so a line split over several writes shows up as several.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logger.h"

namespace testing_io {

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
        logging::Logger::process().setFd(ends_[0]);
    }
    void TearDown() override {
        logging::Logger::process().setFd(2);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    // Every packet waiting, one string per write.
    std::vector<std::string> packets() {
        std::vector<std::string> out;
        // Room for the longest line the process writes: a handler failure with a full trace.
        std::vector<char> buffer(1 << 17);
        for (;;) {
            ssize_t n = ::recv(ends_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int ends_[2] = {-1, -1};
};

} // namespace testing_io

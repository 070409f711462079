// SPDX-License-Identifier: Apache-2.0
#include "http/wire.h"

#include <cstring>

#include "io/buffer_pool.h"

namespace http {

Wire::~Wire() { io::giveBlock(in_); }

void Wire::makeRoom() {
    if (!in_) in_ = io::takeBlock();
    if (inEnd_ == kReadBufferBytes && inBegin_ > 0) {
        std::size_t kept = inEnd_ - inBegin_;
        std::memmove(in_, in_ + inBegin_, kept);
        inBegin_ = 0;
        inEnd_ = kept;
    }
}

io::Task<io::IoResult> Wire::fill(std::size_t limit) {
    if (!out_.empty()) co_await flush();
    // Nothing read after a failed write could be answered; waiting for it would only hold the
    // connection open.
    if (writeError_ != 0) co_return io::IoResult{-1, writeError_};
    for (;;) {
        io::IoResult r = tryFill(limit);
        if (!r.wouldBlock()) co_return r;
        co_await io::WaitReadable{stream_};
    }
}

void Wire::dropAfterFailedWrite(io::IoResult r) {
    writeError_ = r.failed() ? r.error : -2;
    out_.clear();
}

io::Task<bool> Wire::flush() {
    while (!out_.empty() && writeError_ == 0) {
        std::string_view pending = out_.pending();
        io::IoResult r = stream_.tryWrite({pending.data(), pending.size()});
        if (r.wouldBlock()) {
            co_await io::WaitWritable{stream_};
            continue;
        }
        if (r.failed() || r.bytes == 0) {
            writeError_ = r.failed() ? r.error : -2;
            break;
        }
        out_.consume(static_cast<std::size_t>(r.bytes));
    }
    // A failed connection keeps nothing for a peer that will never take it.
    if (writeError_ != 0) out_.clear();
    co_return writeError_ == 0;
}

} // namespace http

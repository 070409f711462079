// SPDX-License-Identifier: Apache-2.0
#include "http/wire.h"

#include <cstring>

#include "io/buffer_pool.h"

namespace http {

Wire::~Wire() {
    if (in_) io::giveBytes(in_, capacity_);
    if (kept_) io::giveBytes(kept_, keptCapacity_);
}

void Wire::makeRoom() {
    if (in_ == nullptr) {
        in_ = io::takeBlock();
        capacity_ = io::kBlockBytes;
        return;
    }
    std::size_t unread = inEnd_ - inBegin_;
    if (inBegin_ > keptEnd_) {
        std::memmove(in_ + keptEnd_, in_ + inBegin_, unread);
        inBegin_ = keptEnd_;
        inEnd_ = keptEnd_ + unread;
        return;
    }
    // The unconsumed bytes fill everything above the kept head: a head that has not ended yet,
    // or bytes read after one that filled the buffer.
    if (keptEnd_ == 0)
        moveTo(2 * capacity_, false);
    else
        moveTo(unread < io::kBlockBytes ? io::kBlockBytes : 2 * unread, true);
}

void Wire::moveTo(std::size_t capacity, bool keepOld) {
    char* next = static_cast<char*>(io::takeBytes(capacity));
    std::size_t unread = inEnd_ - inBegin_;
    if (unread > 0) std::memcpy(next, in_ + inBegin_, unread);
    if (keepOld) {
        kept_ = in_;
        keptCapacity_ = capacity_;
    } else {
        io::giveBytes(in_, capacity_);
    }
    in_ = next;
    capacity_ = capacity;
    inBegin_ = keptEnd_ = 0;
    inEnd_ = unread;
}

void Wire::releaseHead() {
    keptEnd_ = 0;
    if (kept_) io::giveBytes(kept_, keptCapacity_);
    kept_ = nullptr;
    if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
    // A buffer grown for a large head goes back once what it holds fits a block.
    if (capacity_ > io::kBlockBytes && inEnd_ - inBegin_ <= io::kBlockBytes) moveTo(io::kBlockBytes, false);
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

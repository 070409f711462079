// SPDX-License-Identifier: Apache-2.0
#include "http/connection.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/head_parser.h"
#include "http/refusals.h"
#include "http/response_writer.h"
#include "http/token.h"
#include "http/wire.h"
#include "io/buffer_pool.h"
#include "logging/logger.h"

namespace http {

namespace {

enum class Ending : std::uint8_t {
    Keep,      // wait for the next request
    Silent,    // close at once, writing nothing more
    Immediate, // send what is pending, then close
    Complete,  // the same, with all the peer sent read: it has nothing more to send
    Graceful,  // send what is pending, shut down sending, wait, then close
};

std::string currentTrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
    std::string trace;
    for (int i = 0; i < n; ++i) {
        if (i > 0) trace += '\n';
        trace += names ? names.get()[i] : "?";
        if (trace.size() >= kTraceLimit) break;
    }
    if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
    return trace;
}

void logHandlerFailure(io::Stream& stream, std::string_view what) {
    logging::Logger::process().print(
        logging::format("http: panic serving %v: %v\n%s", {stream.peerAddress(), what, currentTrace()}));
}

// Called in a catch block: logs the handler's failure being handled.
void logCurrentHandlerFailure(io::Stream& stream) {
    try {
        throw;
    } catch (const std::exception& e) {
        logHandlerFailure(stream, e.what());
    } catch (...) {
        logHandlerFailure(stream, "unknown failure");
    }
}

// After the answer, what remains of the request body is read on and thrown away within a limit,
// or given up. Whether there is anything to read is known without reading.
bool bodyNeedsClosing(const Request& request, const BodyReader& body) {
    if (body.atEnd() || body.failed() || !request.hasBody()) return false;
    return !(request.close && body.framing() != BodyFraming::Chunked);
}

// Returns whether the body was given up: a declared length beyond the limit is not read at all.
io::Task<bool> closeBody(BodyReader& body) {
    if (body.declaredOver(kDiscardAfterAnswer)) co_return true;
    Discarded d = co_await body.discardWithin(kDiscardAfterAnswer);
    co_return d.overLimit;
}

// What the connection does with the head reader's verdict on a finished head: Keep when the
// head was accepted; otherwise the refusal is queued and the ending says how the connection closes.
Ending headVerdict(Wire& wire, const HeadParser::Result& result, std::size_t budget) {
    if (result.status == HeadParser::Status::Done) {
        wire.takeHead(result.consumed);
        return Ending::Keep;
    }
    wire.consume(result.consumed);
    if (budget == 0) {
        wire.out().append(kHeadTooLarge);
        return Ending::Graceful;
    }
    wire.out().append(refusalFor(result.error));
    return Ending::Immediate;
}

// Reads the rest of a request head into `request`, once the bytes that were buffered have left it
// incomplete; `budget` is what the head may still take from the peer.
io::Task<Ending> readHead(Wire& wire, HeadParser& parser, Request& request, std::size_t budget) {
    HeadParser::Result result;
    for (;;) {
        // Once the budget is spent, the peer's stream counts as ended for this head.
        io::IoResult got = co_await wire.fill(budget);
        if (got.bytes > 0) {
            budget -= static_cast<std::size_t>(got.bytes);
            result = parser.feed(wire.unread(), request);
            if (result.status != HeadParser::Status::Incomplete) break;
            continue;
        }
        if (got.failed()) co_return Ending::Silent;
        bool started = parser.endOfStream();
        if (budget == 0) {
            wire.out().append(kHeadTooLarge);
            co_return Ending::Graceful;
        }
        if (!started) co_return Ending::Silent;
        wire.out().append(kMalformedHead);
        co_return Ending::Immediate;
    }
    co_return headVerdict(wire, result, budget);
}

// An "Expect" value other than "100-continue" is refused with 417, which the caller finishes;
// "100-continue" arms the interim answer for a request that has a body. Only the first Expect
// value counts. Returns whether the request is refused.
bool refusesExpectation(Request& request, BodyReader& body, ResponseWriter& writer) {
    std::optional<std::string_view> expect = request.fields.first(FieldList::KnownName::Expect);
    if (!expect || expect->empty()) return false;
    if (hasToken(*expect, "100-continue")) {
        if (request.version.atLeast11() && request.hasBody()) {
            request.expectContinue = true;
            body.armContinue();
        }
        return false;
    }
    writer.header().set("Connection", "close");
    writer.setStatus(417);
    return true;
}

// How a request was answered, for the ending.
enum class Answered : std::uint8_t {
    ByHandler, // the handler's answer was framed
    Refused,   // an expectation the server does not meet, answered with 417 and a close
    Failed,    // the handler failed: its answer is dropped
};

// How the connection goes on once the answer has been framed and the request body closed: the
// one place that decides it, from what the request, its body and the answer came to.
Ending endingAfter(Answered answered, const Wire& wire, const Request& request, const BodyReader& body,
                   const FinishOutcome& sent, bool givenUp) {
    if (answered == Answered::Failed) return Ending::Immediate;
    if (answered == Answered::Refused) return request.doubtfulFraming ? Ending::Graceful : Ending::Immediate;
    bool lengthBroken = request.method != "HEAD" && sent.declaredLength >= 0 &&
                        statusAllowsBody(sent.status) && sent.bytesWritten != sent.declaredLength;
    // A body whose framing broke leaves no way to find the next request.
    if (!sent.closeAfterReply && !lengthBroken && wire.firstWriteError() == 0 && !givenUp && !body.failed())
        return Ending::Keep;
    if (sent.bodyLimitHit || givenUp) return Ending::Graceful;
    // Unread body bytes, or a pipelined request already buffered: the peer did send more, and
    // a close over unread bytes is a reset that may throw the answer away before the peer has
    // read it. So is one after doubtful framing, where the peer may well send what it takes for
    // another request. The sending side is shut down first, and the peer given time to read.
    bool allRead = (!request.hasBody() || body.atEnd()) && wire.buffered().empty();
    return allRead && !request.doubtfulFraming ? Ending::Complete : Ending::Graceful;
}

// After an answer that keeps the connection: answers to pipelined requests may share a write,
// but none waits behind a read that could block. Returns whether the answers wait for the peer
// to take them.
bool answersWaitForThePeer(Wire& wire) {
    return (wire.buffered().empty() || wire.out().size() >= io::kBlockBytes) && !wire.tryFlush();
}

} // namespace

io::Task<Served> serveUntilIdle(io::Stream& stream, Handler& handler, ConnectionState& state) {
    Wire wire(stream);
    HeadParser parser;
    // The head reader sets all of it anew for each request.
    Request request;
    // One request after another, each through the same steps: read the head, apply Expect,
    // dispatch, finish, close the body, and decide whether the connection carries another. A
    // request that needs no wait goes through all of them without suspending, and in this one
    // coroutine: no frame is made for a request.
    for (;;) {
        std::size_t budget = kHeadBudget;
        if (wire.buffered().empty()) {
            // A request boundary with nothing buffered: the peer's next bytes start the next
            // request. Until they come the connection holds nothing but its socket.
            io::IoResult got = wire.tryFill(kHeadBudget);
            if (got.wouldBlock()) co_return Served::Idle;
            if (got.bytes <= 0) co_return Served::Closed;
            budget -= static_cast<std::size_t>(got.bytes);
        }
        parser.restart(state.previousPost ? kLineEndsAfterPost : 0);
        HeadParser::Result result;
        if (!wire.buffered().empty()) result = parser.feed(wire.unread(), request);
        Ending ending = result.status == HeadParser::Status::Incomplete
                            ? co_await readHead(wire, parser, request, budget)
                            : headVerdict(wire, result, budget);
        if (ending == Ending::Keep) {
            state.previousPost = request.method == "POST";
            BodyReader body(wire, request.framing, request.declaredLength);
            request.body = &body;
            ResponseWriter writer(request, wire.out());
            Answered answered = Answered::ByHandler;
            if (refusesExpectation(request, body, writer)) {
                answered = Answered::Refused;
            } else {
                try {
                    co_await handler.serve(writer, request);
                } catch (...) {
                    answered = Answered::Failed;
                    logCurrentHandlerFailure(wire.stream());
                }
            }
            if (answered == Answered::Failed) {
                // The failed response is dropped; answers already queued before it still
                // leave. No interim answer goes out for a request that is being abandoned.
                body.disarmContinue();
            } else {
                co_await writer.finish();
            }
            bool givenUp = bodyNeedsClosing(request, body) && co_await closeBody(body);
            ending = endingAfter(answered, wire, request, body, writer.outcome(), givenUp);
        }
        wire.releaseHead();
        if (ending == Ending::Keep) {
            if (!answersWaitForThePeer(wire)) continue;
            if (!co_await wire.flush()) co_return Served::Closed;
            continue;
        }
        if (ending == Ending::Silent) co_return Served::Closed;
        if (ending == Ending::Complete) stream.endAfterWrites();
        co_await wire.flush();
        if (ending == Ending::Graceful && wire.firstWriteError() == 0) {
            // The peer's time to read starts once the answer has left.
            co_await wire.sent();
            stream.shutdownWrite();
            co_await io::SleepFor{stream, kGracefulCloseWait};
        }
        co_return Served::Closed;
    }
}

io::Task<void> serveConnection(io::Stream& stream, Handler& handler) {
    ConnectionState state;
    while (co_await serveUntilIdle(stream, handler, state) == Served::Idle)
        co_await io::WaitReadable{stream};
}

} // namespace http

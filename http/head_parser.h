// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request head reader: a resumable function over bytes. Bytes arrive in pieces of any size;
// each completed line is judged at once (a bad line is refused without waiting for the rest of
// the head) and no byte is examined twice. A head that came whole and one that came a byte at a
// time are read by the same steps. It does no I/O, reads no clock and allocates only to grow the
// caller's head storage.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/head_storage.h"
#include "http/request.h"

namespace http {

// Why a head was refused. The connection maps each value to its fixed raw answer.
enum class HeadError : std::uint8_t {
    Malformed,                 // anything that breaks the syntax of a head: the plain 400
    UnsupportedTransferCoding, // a Transfer-Encoding other than one "chunked": 501
    UnsupportedVersion,        // a major version other than 1: 505
    MissingHost,               // HTTP/1.1 or later without a Host field: 400 with detail
    MalformedHost,             // a Host value with a byte outside the host characters: 400
    InvalidHeaderName,         // a field name holding a space: 400 with detail
};

class HeadParser {
  public:
    enum class Status : std::uint8_t { Incomplete, Done, Error };

    // Sixteen bytes, so that it comes back in registers.
    struct Result {
        Status status = Status::Incomplete;
        HeadError error = HeadError::Malformed;
        std::size_t consumed = 0; // bytes of the input taken, up to and including the empty line
    };

    // `storage` receives copies of the head's lines; the request's views point into it.
    explicit HeadParser(HeadStorage& storage);

    // Makes the reader ready for the next request's head, as if built anew over the same
    // storage (which it clears), skipping up to `lineEnds` CR or LF bytes in front of it (see
    // skipLeadingLineEnds).
    void restart(int lineEnds);

    // Skip up to `count` CR or LF bytes in front of the request line (after a POST, some
    // peers send a line end after the body). Skipped bytes do not start a request.
    void skipLeadingLineEnds(int count) { skipLineEnds_ = count; }

    // Takes bytes. Incomplete: all of `input` was consumed and more is needed. Done: `request`
    // is filled and has passed every check; `consumed` stops right after the head. Error: the
    // head is refused for `error`, in the order the checks are made.
    Result feed(std::string_view input, Request& request);

    // The stream ended before the head was complete. Returns whether any byte of the request
    // had arrived (then the head is malformed); if not, the connection closes silently. An
    // unfinished last line is judged as a whole line first.
    bool endOfStream();

  private:
    enum class Phase : std::uint8_t { RequestLine, Fields, Done, Failed };
    enum class Verdict : std::uint8_t { Next, HeadEnd, Bad };

    // A piece of the head as an offset into storage_, which may move while it grows.
    struct Piece {
        std::size_t off = 0;
        std::size_t len = 0;
    };

    Verdict judgeLine();
    Verdict judgeRequestLine();
    Verdict judgeFieldLine();
    Verdict judgeContinuation();
    // Whether the last record is a Content-Length or Transfer-Encoding field.
    bool continuesFraming() const;
    Result finish(Request& request, std::size_t consumed);
    Result fail(HeadError error, std::size_t consumed);

    HeadStorage& storage_;
    Phase phase_ = Phase::RequestLine;
    HeadError error_ = HeadError::Malformed;
    int skipLineEnds_ = 0;
    bool started_ = false;         // a byte of this request has arrived
    bool sawFieldLine_ = false;    // a line after the request line, even a dropped one
    bool lastLineDropped_ = false; // continuation lines of a dropped line are dropped too
    bool invalidName_ = false;     // a name held a space
    bool doubtful_ = false;        // CONNECT, or a line continued Content-Length or Transfer-Encoding
    std::size_t lineStart_ = 0;    // offset in storage_ of the line being assembled
    std::size_t fieldsStart_ = 0;  // offset in storage_ of the first field record
    std::size_t valueStart_ = 0;   // offset in storage_ of the last record's value
    // Where the known names are among the records (offsets from fieldsStart_), noted as each
    // line is judged.
    FieldList::KnownIndex known_{};
    bool indexFits_ = true; // every offset and length noted in known_ fits its 32 bits
    // The known name whose first record is the last one, whose value a folded line may lengthen;
    // kKnownNames when there is none.
    std::size_t lastKnown_ = FieldList::kKnownNames;
    Piece method_, target_, path_, rawQuery_, urlHost_;
    Version version_;
};

// Pieces of the head reader, exposed for tests and the fuzz target.

struct RequestLine {
    std::string_view method;
    std::string_view target;
    Version version;
};
// Splits and checks a request line (without its line end). False when it is malformed.
bool parseRequestLine(std::string_view line, RequestLine& out);

struct Target {
    std::string_view path; // decoded: a view into the target, or into `scratch` when it had escapes
    std::string_view rawQuery;
    std::string_view host; // host and port of an absolute URL or a CONNECT authority, else empty
};
// Parses a request target of the given method. `scratch` has room for target.size() bytes; a
// path with percent escapes is decoded into it. False when the target is malformed.
bool parseTarget(std::string_view method, std::string_view target, char* scratch, Target& out);

// Whether a Host value holds only the characters a host and port may use.
bool isValidHostValue(std::string_view value);

} // namespace http

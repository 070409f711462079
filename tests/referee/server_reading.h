// SPDX-License-Identifier: Apache-2.0
#pragma once
// This server's reading of a byte stream: the real connection (http::serveUntilIdle, which
// serveConnection runs in a loop) and the real dispatcher with the shipped program's route,
// over an in-memory stream that hands out the pieces and then says the peer is silent.

#include <cstddef>
#include <string>
#include <vector>

#include "referee/reading.h"

namespace referee {

struct ServerReading {
    Reading reading;
    // Empty, or what the server did that no single reading describes: it read the bytes one way
    // in the given pieces and another way byte by byte, or an answer announced one thing and the
    // connection did another.
    std::string inconsistency;
};

// Serves `bytes` three times: byte by byte, where the server never reads ahead, so the answer
// to a kept request leaves exactly when its last byte has been read (which gives its end);
// in the pieces that `cuts` make; and in those pieces again with the body read by the
// recording handler before the router answers, which gives the bodies of the requests the
// first two runs kept (reading a body changes what the server does only with requests whose
// bodies it would not have read to their end, which are never kept). The first two runs must
// read the same messages.
ServerReading readWithServer(const std::string& bytes, const std::vector<std::size_t>& cuts);

} // namespace referee

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The second parser's reading: llhttp 8.1 (Node.js's request parser) with its default, strict
// settings, handed the same pieces as the server.

#include <string>
#include <vector>

#include "referee/reading.h"

namespace referee {

// How llhttp reads `pieces` sent one after the other on one connection. A message is complete
// at llhttp's message-complete callback, where its end is taken (the parser is paused there to
// learn the position); it is kept when llhttp_should_keep_alive() says so and it does not turn
// the connection into a tunnel (CONNECT, Upgrade). The HTTP/2 preface, where llhttp pauses to
// hand the connection over, is a last head. Any other llhttp error is a refusal.
Reading readWithLlhttp(const std::vector<std::string>& pieces);

} // namespace referee

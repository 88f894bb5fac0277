// gzip for answers that a handler builds in memory (the JSON of the API): a session list
// or a store of connections shrinks to a fraction, which counts on a slow link.
#pragma once

#include <string>
#include <string_view>

#include "http/answers.hpp"

namespace http {

// `data` as a gzip member (RFC 1952), compressed at zlib's fastest level: answers are
// compressed anew for every request.
std::string gzip(std::string_view data);

// Compresses `answer`'s in-memory body with gzip when `accept_encoding` accepts it and the
// body is JSON or text of at least a kilobyte (smaller bodies gain nothing); the answer then
// carries Content-Encoding. Answers sent from a file or stream, or already encoded, stay as
// they are.
void compress_if_accepted(Answer& answer, std::string_view accept_encoding);

}  // namespace http

#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "server/http_framing.h"

namespace tunlark::server {

// Where a request came from and arrived.
struct Endpoints {
  std::string peer;
  int peer_port = 0;
  std::string local;
  int local_port = 0;
};

// The request that the router sees, made from the one parse of its head
// (moved out of `head`); no body yet.
void BuildRequest(RequestHead&& head, const Endpoints& ends, httplib::Request& req);

enum class BodyRead { kOk, kUnreadable, kTooManyParts };

// Puts the body's bytes (`raw` as framed on the wire) into `req`: decoded
// from chunks and from a gzip, deflate or br Content-Encoding, and a
// multipart body split into req.files (at most `max_parts` parts when that
// is above 0). `max_decoded` caps what a compressed body may grow to.
BodyRead ReadBody(RequestHead::Body framing, std::string raw, size_t max_parts, size_t max_decoded,
                  httplib::Request& req);

// The ranges of a Range header ("bytes=A-B, C-, -D"; -1 for a side left
// out), or false when the header is not one.
bool ParseRanges(std::string_view header, httplib::Ranges& ranges);

}  // namespace tunlark::server

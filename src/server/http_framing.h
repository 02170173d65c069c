#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tunlark::server {

// The request line and headers of one request (only lines that end in
// CR LF count), with the framing of its body checked strictly: this is the
// one parse of a request, and what the handlers see is built from it.
struct RequestHead {
  enum class Body { kNone, kLength, kChunked };

  size_t size = 0;  // bytes up to and including the blank line
  std::string method;
  std::string target;
  std::string version;
  std::string path;  // the target's path, decoded
  httplib::Headers headers;
  Body body = Body::kNone;
  uint64_t length = 0;  // for kLength
  bool expect_continue = false;

  size_t request_line = 0;  // length of the request line with its CR LF
};

// Where the head in `buffer` ends (just past its blank line), or npos while
// it is incomplete. `scanned` carries the progress between calls on the same
// growing buffer, so that a head sent byte by byte costs linear time.
size_t FindHeadEnd(std::string_view buffer, size_t& scanned);

// kUnparsable: no request line to speak of (the connection closes after
// the 400); kBadRequestLine: a method, version or target that the server
// does not take, or a header line beyond 8 KiB (400); kUriTooLong: a request
// line beyond 8 KiB (414); kBadFraming: the body's framing is ambiguous or
// unsupported. Everything but kUnparsable still has its framing read.
enum class HeadError { kNone, kUnparsable, kBadRequestLine, kUriTooLong, kBadFraming };

// Parses the complete head `text` (as FindHeadEnd delimited it).
HeadError ParseHead(std::string_view text, RequestHead& head);

// Follows a chunked body as its bytes arrive; the bytes are not copied.
class ChunkedScanner {
 public:
  enum class State { kMore, kDone, kBad, kTooLarge };

  explicit ChunkedScanner(uint64_t max_decoded) : max_decoded_(max_decoded) {}

  // `body` holds every byte received after the head so far.
  State Scan(std::string_view body);

  // Raw bytes of the whole body, once Scan said kDone.
  size_t end() const { return pos_; }

 private:
  enum class Phase { kSize, kData, kDataEnd, kLast };
  uint64_t max_decoded_;
  uint64_t decoded_ = 0;
  uint64_t remaining_ = 0;
  size_t pos_ = 0;
  Phase phase_ = Phase::kSize;
};

// The data of a chunked body that ChunkedScanner found complete.
std::string DecodeChunked(std::string_view raw);

}  // namespace tunlark::server

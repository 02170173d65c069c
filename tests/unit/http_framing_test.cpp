/*
 * Tests how raw request bytes are split into a head and a body before a handler sees them.
 * FindHeadEnd finds where the head stops, ParseHead reads its request line and headers and decides
 * how the body is framed, and ChunkedScanner follows a chunked body that DecodeChunked then
 * unpacks. Where input may arrive in pieces, the tests feed it byte by byte, with the scan state
 * kept between calls.
 */
#include "server/http_framing.h"

#include <gtest/gtest.h>

namespace tunlark::server {
namespace {

TEST(HttpFraming, TheHeadEndsAtTheFirstBlankCrLfLineAlsoWhenSentByteByByte) {
  const std::string request = "GET / HTTP/1.1\r\nSkipped: lf only\n\r\nGET /next HTTP/1.1\r\n\r\n";
  std::string buffer;
  size_t scanned = 0;
  size_t end = std::string::npos;
  for (char c : request) {
    buffer += c;
    // The whole buffer is passed each time, and scanned carries the progress from one call to the
    // next. The result is the offset just past the blank line, here 35. The line before it ends in
    // a bare LF, so a search for CR LF CR LF would run on into the second request.
    end = FindHeadEnd(buffer, scanned);
    if (end != std::string::npos) break;
  }
  EXPECT_EQ(request.find("GET /next"), end);
}

TEST(HttpFraming, BodyFramingIsReadStrictly) {
  static const struct {
    const char* headers;
    bool ok;
    RequestHead::Body body;
    uint64_t length;
  } cases[] = {
      {"", true, RequestHead::Body::kNone, 0},
      {"Content-Length: 0\r\n", true, RequestHead::Body::kNone, 0},
      {"content-length:  12 \r\n", true, RequestHead::Body::kLength, 12},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", true, RequestHead::Body::kLength, 12},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", false, RequestHead::Body::kNone, 0},
      {"Content-Length: 1e3\r\n", false, RequestHead::Body::kNone, 0},
      {"Content-Length: -1\r\n", false, RequestHead::Body::kNone, 0},
      {"Transfer-Encoding: Chunked\r\n", true, RequestHead::Body::kChunked, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", false, RequestHead::Body::kNone, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", false, RequestHead::Body::kNone, 0},
      // A line without CR LF does not count, as the library passes it over.
      {"Content-Length: 5\n", true, RequestHead::Body::kNone, 0},
  };
  for (const auto& c : cases) {
    std::string text = std::string("POST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n") + c.headers + "\r\n";
    RequestHead head;
    bool ok = ParseHead(text, head) == HeadError::kNone;
    EXPECT_EQ(c.ok, ok) << c.headers;
    // After a refusal the head is not compared, so the body and length in the failing rows are
    // only fillers.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(c.body, head.body) << c.headers;
    EXPECT_EQ(c.length, head.length) << c.headers;
    // The path is percent-decoded and has no query, while the target keeps the bytes as they were
    // sent.
    EXPECT_EQ("/a b", head.path);
    EXPECT_EQ("/a%20b?x=1", head.target);
  }
}

TEST(HttpFraming, RequestLinesAreReadAsTheHandlersHaveAlwaysSeenThem) {
  static const struct {
    std::string line;
    HeadError error;
    const char* method;
    const char* path;
  } cases[] = {
      {"GET /login HTTP/1.1", HeadError::kNone, "GET", "/login"},
      {"GET  /a%20b%u00e9?x=%41 HTTP/1.0", HeadError::kNone, "GET", "/a b\xc3\xa9"},
      {"GET ?/x HTTP/1.1", HeadError::kNone, "GET", "/x"},
      {"GET /login", HeadError::kUnparsable, "", ""},
      {"GET /login HTTP/1.1 x", HeadError::kBadRequestLine, "", ""},
      {"FOO /login HTTP/1.1", HeadError::kBadRequestLine, "", ""},
      {"GET /login HTTP/2.0", HeadError::kBadRequestLine, "", ""},
      {"GET /a?b?c HTTP/1.1", HeadError::kBadRequestLine, "", ""},
      {std::string("GET /a\0b HTTP/1.1", 18), HeadError::kBadRequestLine, "", ""},
      {"GET /" + std::string(8200, 'a') + " HTTP/1.1", HeadError::kUriTooLong, "", ""},
  };
  for (const auto& c : cases) {
    RequestHead head;
    EXPECT_EQ(c.error, ParseHead(c.line + "\r\nHost: h\r\n\r\n", head)) << c.line.substr(0, 40);
    if (c.error != HeadError::kNone) continue;
    EXPECT_EQ(c.method, head.method);
    EXPECT_EQ(c.path, head.path);
  }
  RequestHead head;
  EXPECT_EQ(HeadError::kBadRequestLine,
            ParseHead("GET / HTTP/1.1\r\nX: " + std::string(8200, 'y') + "\r\n\r\n", head));
  // Header values are percent-decoded, as the handlers have always had them.
  ASSERT_EQ(HeadError::kNone, ParseHead("GET / HTTP/1.1\r\nX-A:  %41%u0042+%4 \r\n\r\n", head));
  // The spaces around the value are trimmed, a plus sign stays a plus, and the unfinished %4 is
  // kept as it is.
  EXPECT_EQ("AB+%4", head.headers.find("X-A")->second);
}

TEST(HttpFraming, ChunkedBodiesAreFollowedAsTheyArrive) {
  static const struct {
    const char* body;
    ChunkedScanner::State state;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", ChunkedScanner::State::kDone},
      {"5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", ChunkedScanner::State::kDone},
      {"5\r\nhel", ChunkedScanner::State::kMore},
      {"5\r\nhelloXX", ChunkedScanner::State::kBad},
      {"zz\r\n", ChunkedScanner::State::kBad},
      {"0\r\nTrailer: x\r\n\r\n", ChunkedScanner::State::kBad},
      {"11\r\n", ChunkedScanner::State::kTooLarge},  // 17 bytes over a cap of 16
  };
  for (const auto& c : cases) {
    ChunkedScanner scanner(16);
    std::string body = c.body;
    ChunkedScanner::State state = ChunkedScanner::State::kMore;
    // Byte by byte: the result must not depend on how the bytes arrive.
    for (size_t i = 1; i <= body.size() && state == ChunkedScanner::State::kMore; ++i) {
      // Scan gets the whole body so far, not just the new byte. The loop stops at the first state
      // other than kMore, so 11 is refused on its size line, before any data has come.
      state = scanner.Scan(std::string_view(body).substr(0, i));
    }
    EXPECT_EQ(c.state, state) << c.body;
    if (state == ChunkedScanner::State::kDone) {
      // Nothing follows the last chunk in these rows, so the end must be the full length.
      EXPECT_EQ(body.size(), scanner.end()) << c.body;
      EXPECT_EQ(body.find("0123") == std::string::npos ? "hello" : "hello0123456789",
                DecodeChunked(body));
    }
  }
}

}  // namespace
}  // namespace tunlark::server

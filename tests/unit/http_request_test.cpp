/*
 * Feeds hand-written header values and raw body bytes straight to ParseRanges and ReadBody, with
 * no socket or server between. WithType builds a request whose headers say how the bytes are
 * encoded; ReadBody takes the framing, the bytes and two limits, puts the decoded body or the
 * parts into that same request and returns how it went. Tables list inputs with their outcomes, so
 * a new case is a new row.
 */
#include "server/http_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/kept_body.h"

namespace tunlark::server {
namespace {

TEST(HttpRequest, RangeHeadersAreReadAsBefore) {
  static const struct {
    const char* header;
    bool ok;
    // A -1 stands for a position the header leaves out: "5-" reads as {5, -1} and "-20", the last
    // twenty bytes, as {-1, 20}.
    httplib::Ranges ranges;
  } cases[] = {
      {"bytes=0-10", true, {{0, 10}}},
      {"bytes=-20", true, {{-1, 20}}},
      {"bytes=5-", true, {{5, -1}}},
      {"bytes=-", true, {{-1, -1}}},
      {"bytes=0-1, 3-4,\t6-", true, {{0, 1}, {3, 4}, {6, -1}}},
      {"bytes=10-5", false, {}},
      {"bytes=0-1,,3-4", false, {}},
      {"bytes=0-1 ", false, {}},
      {" bytes=0-1", false, {}},
      {"bytes=abc", false, {}},
      {"items=0-1", false, {}},
      {"bytes=99999999999999999999-", false, {}},
  };
  for (const auto& c : cases) {
    httplib::Ranges ranges;
    EXPECT_EQ(c.ok, ParseRanges(c.header, ranges)) << c.header;
    if (c.ok) {
      EXPECT_EQ(c.ranges, ranges) << c.header;
    }
  }
}

// An empty encoding leaves the Content-Encoding header out altogether.
httplib::Request WithType(const std::string& type, const std::string& encoding = "") {
  httplib::Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", type);
  if (!encoding.empty()) req.headers.emplace("Content-Encoding", encoding);
  return req;
}

TEST(HttpRequest, MultipartBodiesAreSplitIntoParts) {
  const std::string type = "multipart/form-data; boundary=\"XX\"";
  // Text before the first delimiter and after the closing one belongs to no part. The second part
  // has a lower-case header name, spaces around its type and a line break inside its content,
  // which must survive because no delimiter follows it.
  const std::string two =
      "preamble\r\n--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XX\r\ncontent-type:  application/json \r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"b.json\"\r\n\r\n{\"x\":\r\n1}\r\n--XX--\r\nepilogue";
  httplib::Request req = WithType(type);
  ASSERT_EQ(BodyRead::kOk, ReadBody(RequestHead::Body::kLength, two, 0, 1 << 20, req));
  ASSERT_EQ(2u, req.files.size());
  EXPECT_EQ("1", req.files.find("a")->second.content);
  EXPECT_EQ("", req.files.find("a")->second.filename);
  const auto& file = req.files.find("f")->second;
  EXPECT_EQ("{\"x\":\r\n1}", file.content);
  EXPECT_EQ("b.json", file.filename);
  EXPECT_EQ("application/json", file.content_type);

  static const struct {
    std::string body;
    // The limit is inclusive: the two parts of `two` pass with 2 and fail with 1, while 0 sets no
    // limit, as the read above shows.
    size_t max_parts;
    BodyRead read;
  } cases[] = {
      {two, 1, BodyRead::kTooManyParts},
      {two, 2, BodyRead::kOk},
      {"--XX\r\nX-Other: 1\r\n\r\nv\r\n--XX--\r\n", 0, BodyRead::kUnreadable},
      {"--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XX--", 0,
       BodyRead::kUnreadable},
      {"--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv", 0, BodyRead::kUnreadable},
      {"no parts at all", 0, BodyRead::kUnreadable},
  };
  for (const auto& c : cases) {
    httplib::Request other = WithType(type);
    EXPECT_EQ(c.read, ReadBody(RequestHead::Body::kLength, c.body, c.max_parts, 1 << 20, other))
        << c.body;
  }
  httplib::Request no_boundary = WithType("multipart/form-data");
  EXPECT_EQ(BodyRead::kUnreadable,
            ReadBody(RequestHead::Body::kLength, two, 0, 1 << 20, no_boundary));
}

TEST(HttpRequest, BodiesAreDecodedFromChunksAndCompression) {
  const std::string form = "username=admin&password=pw";
  const std::string type = "application/x-www-form-urlencoded";
  static const struct {
    const char* encoding;
    bool chunked;
  } cases[] = {{"", false}, {"", true}, {"gzip", false}, {"br", true}};
  for (const auto& c : cases) {
    std::string raw = std::string(c.encoding) == "gzip" ? Gzip(form, 6)
                      : std::string(c.encoding) == "br" ? Brotli(form, 5)
                                                        : form;
    if (c.chunked) {
      // A chunk is its size in hexadecimal, the data and a line break, and a chunk of size zero
      // ends the body. The 26 bytes of the plain form are announced as "1a". Compression comes
      // first, so ReadBody has to join the chunks before it decompresses.
      raw = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", raw.size(), raw);
    }
    httplib::Request req = WithType(type, c.encoding);
    auto framing = c.chunked ? RequestHead::Body::kChunked : RequestHead::Body::kLength;
    ASSERT_EQ(BodyRead::kOk, ReadBody(framing, raw, 0, 1 << 20, req)) << c.encoding;
    EXPECT_EQ(form, req.body) << c.encoding;
  }
  // A compressed body may not grow beyond the cap; other codings are unreadable.
  httplib::Request bomb = WithType(type, "gzip");
  // A mebibyte of one letter packs into roughly a kilobyte, well below 4096, so it is the decoded
  // size that breaks the limit.
  EXPECT_EQ(BodyRead::kUnreadable, ReadBody(RequestHead::Body::kLength,
                                            Gzip(std::string(1 << 20, 'x'), 9), 0, 4096, bomb));
  httplib::Request other = WithType(type, "compress");
  EXPECT_EQ(BodyRead::kUnreadable, ReadBody(RequestHead::Body::kLength, form, 0, 4096, other));
  httplib::Request broken = WithType(type, "gzip");
  EXPECT_EQ(BodyRead::kUnreadable, ReadBody(RequestHead::Body::kLength, "ab", 0, 4096, broken));
}

}  // namespace
}  // namespace tunlark::server

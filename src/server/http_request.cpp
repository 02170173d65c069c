/*
 * Fills an httplib::Request from a parsed head and the raw bytes of its body. BuildRequest has to
 * run before ReadBody, which takes the content encoding and the multipart boundary from the
 * request's headers. ReadBody peels the body in layers: chunked framing, then compression, then
 * multipart parts, and the result lands in either `body` or `files`. ParseRanges stands apart and
 * turns a Range header into offset pairs, with -1 for a side left out.
 */
#include "server/http_request.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>

#include "platform/error.h"

namespace tunlark::server {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same characters, so it lives no longer than `text`. Text made of blanks
// alone ends up empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // The casts are needed because std::tolower is undefined for negative values, which a
           // plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// zlib's inflate for gzip and zlib streams alike, as "gzip" and "deflate"
// bodies come; at most `max` bytes.
Result<std::string> Inflate(std::string_view in, size_t max) {
  z_stream stream{};
  // 15 is the largest window; adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&stream, 32 + 15) != Z_OK) return Fail("inflate: cannot start");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  char buffer[16384];
  int rc = Z_OK;
  // The limit is checked between rounds, so `out` can pass `max` by at most one buffer. With max
  // 20000, sizes of 16384 and then 32768 end the loop, and the result is kTooLarge.
  while (rc == Z_OK && out.size() <= max) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // Freed before the checks, so the error returns below do not leak the stream.
  inflateEnd(&stream);
  if (out.size() > max) return Fail(ErrorCode::kTooLarge, "inflate: too large");
  // Z_OK and Z_BUF_ERROR pass: input that ends before its stream does yields what was decoded so
  // far.
  if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) return Fail("inflate: unreadable");
  return out;
}

Result<std::string> Unbrotli(std::string_view in, size_t max) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return Fail("brotli: cannot start");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  // This start value only lets the loop begin. The whole input is offered at once, so a request
  // for more input ends the loop, and the bytes decoded until then are returned.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= max) {
    uint8_t buffer[16384];
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (out.size() > max) return Fail(ErrorCode::kTooLarge, "brotli: too large");
  if (rc == BROTLI_DECODER_RESULT_ERROR) return Fail("brotli: unreadable");
  return out;
}

// A multipart/form-data body: an optional preamble, then parts each with
// Content-Type and Content-Disposition headers only, and the closing
// delimiter followed by CR LF.
BodyRead ParseMultipart(std::string_view body, std::string_view boundary, size_t max_parts,
                        httplib::MultipartFormDataMap& files) {
  // Static, so the pattern is compiled once and not for each body.
  static const std::regex kDisposition(
      R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
      std::regex_constants::icase);
  // The first delimiter has no CR LF before it, as it may open the body. For later ones that CR LF
  // is part of the delimiter and stays out of the content: with boundary X, "hi\r\n--X" gives
  // "hi".
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(boundary);
  size_t pos = body.find(first);
  if (pos == std::string_view::npos) return BodyRead::kUnreadable;
  pos += first.size();
  while (true) {
    httplib::MultipartFormData part;
    // Headers up to an empty line.
    while (true) {
      size_t end = body.find("\r\n", pos);
      if (end == std::string_view::npos) return BodyRead::kUnreadable;
      std::string_view line = body.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      static constexpr std::string_view kType = "content-type:";
      std::match_results<std::string_view::const_iterator> m;
      if (StartsWithIgnoringCase(line, kType)) {
        part.content_type = Trim(line.substr(kType.size()));
      } else if (std::regex_match(line.begin(), line.end(), m, kDisposition)) {
        part.name = m[1];
        // Empty when the header has no filename.
        part.filename = m[2];
      } else {
        return BodyRead::kUnreadable;
      }
    }
    // Zero means no limit. The map keeps parts of equal name, so repeats count too: with max_parts
    // 2, the third part is refused before its content is searched.
    if (max_parts && files.size() >= max_parts) return BodyRead::kTooManyParts;
    size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return BodyRead::kUnreadable;
    part.content = body.substr(pos, end - pos);
    pos = end + delimiter.size();
    // Copied first, because moving `part` empties its strings; the stored part still carries its
    // own name.
    std::string name = part.name;
    files.emplace(std::move(name), std::move(part));
    std::string_view rest = body.substr(pos);
    // CR LF after the delimiter starts another part and "--" with CR LF ends the body, whatever
    // follows it. Anything else, such as a longer word that begins with the boundary, is
    // unreadable.
    if (rest.starts_with("\r\n")) {
      pos += 2;
      continue;
    }
    return rest.starts_with("--\r\n") ? BodyRead::kOk : BodyRead::kUnreadable;
  }
}

// Digits only, as a Range header's numbers; false beyond what fits.
bool ParseOffset(std::string_view text, ssize_t& value) {
  if (text.empty()) {
    // An absent number is valid here: "500-" and "-200" each leave one side empty.
    value = -1;
    return true;
  }
  long long parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = static_cast<ssize_t>(parsed);
  return true;
}

}  // namespace

// Leaves `head` moved from, while the addresses are copied and `ends` stays usable.
void BuildRequest(RequestHead&& head, const Endpoints& ends, httplib::Request& req) {
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.path = std::move(head.path);
  req.version = std::move(head.version);
  req.headers = std::move(head.headers);
  req.remote_addr = ends.peer;
  req.remote_port = ends.peer_port;
  req.local_addr = ends.local;
  req.local_port = ends.local_port;
}

BodyRead ReadBody(RequestHead::Body framing, std::string raw, size_t max_parts, size_t max_decoded,
                  httplib::Request& req) {
  std::string data = framing == RequestHead::Body::kChunked ? DecodeChunked(raw) : std::move(raw);
  const std::string encoding = req.get_header_value("Content-Encoding");
  if (encoding == "gzip" || encoding == "deflate" || encoding == "br") {
    auto decoded = encoding == "br" ? Unbrotli(data, max_decoded) : Inflate(data, max_decoded);
    // Damaged data and data beyond max_decoded both end here as kUnreadable.
    if (!decoded) return BodyRead::kUnreadable;
    data = std::move(*decoded);
  } else if (!encoding.empty()) {
    // The value has to be one exact name, so a list such as "gzip, br" is refused.
    return BodyRead::kUnreadable;
  }
  if (!req.is_multipart_form_data()) {
    req.body = std::move(data);
    return BodyRead::kOk;
  }
  const std::string type = req.get_header_value("Content-Type");
  size_t at = type.find("boundary=");
  if (at == std::string::npos) return BodyRead::kUnreadable;
  // 9 is the length of "boundary=". The value runs to the end of the header.
  std::string_view boundary = std::string_view(type).substr(at + 9);
  // Needing two characters keeps a lone quote from counting as both the opening and the closing
  // one.
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return BodyRead::kUnreadable;
  // Parsed aside, so a failure halfway leaves req.files as it was. A multipart body does not set
  // req.body.
  httplib::MultipartFormDataMap files;
  BodyRead read = ParseMultipart(data, boundary, max_parts, files);
  if (read == BodyRead::kOk) req.files = std::move(files);
  return read;
}

bool ParseRanges(std::string_view header, httplib::Ranges& ranges) {
  if (!header.starts_with("bytes=")) return false;
  // A header with another unit has returned by now and leaves `ranges` untouched. A later failure
  // can leave the ranges read before it, so they count only when the result is true.
  ranges.clear();
  size_t pos = 6;
  auto digits = [&] {
    size_t from = pos;
    while (pos < header.size() && header[pos] >= '0' && header[pos] <= '9') ++pos;
    return header.substr(from, pos - from);
  };
  while (true) {
    std::string_view from_text = digits();
    if (pos >= header.size() || header[pos] != '-') return false;
    ++pos;
    std::string_view to_text = digits();
    ssize_t from = -1, to = -1;
    if (!ParseOffset(from_text, from) || !ParseOffset(to_text, to)) return false;
    // Only a range with both sides can be backwards: "9-5" fails, while "-5" is {-1, 5} and
    // passes.
    if (from != -1 && to != -1 && from > to) return false;
    ranges.emplace_back(from, to);
    if (pos == header.size()) return true;
    if (header[pos] != ',') return false;
    // After a comma another range must follow: "bytes=0-99, -50" gives {0, 99} and {-1, 50}, but
    // "bytes=0-99," fails at the missing dash.
    ++pos;
    while (pos < header.size() && std::isspace(static_cast<unsigned char>(header[pos]))) ++pos;
  }
}

}  // namespace tunlark::server

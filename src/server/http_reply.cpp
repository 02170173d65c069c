/*
 * Turns a finished response into the bytes for the wire: a head string, and a body that is
 * referenced or moved but not copied. The body starts as the response's own string or as the plain
 * form of a kept body. A range cuts it first, compression then replaces what is left, and only
 * after both is its length written as a header. The head is put together once the headers are
 * settled, and the reply then takes hold of whichever string the body ended up in.
 */
#include "server/http_reply.h"

#include <fmt/format.h>

#include <chrono>

#include "server/http_util.h"

namespace tunlark::server {
namespace {

enum class Encoding { kNone, kGzip, kBrotli };

// Text types match by prefix, so "text/html; charset=utf-8" counts. The others are compared whole,
// so a parameter after "application/json" leaves the body uncompressed.
bool Compressible(const std::string& type) {
  return (type.starts_with("text/") && type != "text/event-stream") || type == "image/svg+xml" ||
         type == "application/javascript" || type == "application/json" ||
         type == "application/xml" || type == "application/xhtml+xml";
}

// The order in the header does not matter: "gzip, br" gives kBrotli. Without the header the value
// is empty and the result is kNone.
Encoding Accepted(const httplib::Request& req) {
  const std::string accepted = req.get_header_value("Accept-Encoding");
  if (accepted.find("br") != std::string::npos) return Encoding::kBrotli;
  if (accepted.find("gzip") != std::string::npos) return Encoding::kGzip;
  return Encoding::kNone;
}

// Fast levels for bodies compressed per reply.
constexpr int kFastGzipLevel = 1;
constexpr int kFastBrotliQuality = 1;

// The one range of `req` over a body of `size` bytes: its offset, and its
// length (which wraps when the offset lies beyond the end).
std::pair<size_t, size_t> RangeOf(const httplib::Range& range, size_t size) {
  // -1 marks a side that the request left out. Over 1000 bytes, "500-" arrives as {500, -1} and
  // gives {500, 500}; "-200" arrives as {-1, 200} and gives {800, 200}.
  ssize_t first = range.first, last = range.second;
  if (first == -1 && last == -1) return {0, size};
  const auto whole = static_cast<ssize_t>(size);
  if (first == -1) {
    // A suffix longer than the body starts at 0: "-500" over 200 bytes gives {0, 200}.
    first = std::max<ssize_t>(0, whole - last);
    last = whole - 1;
  }
  if (last == -1) last = whole - 1;
  return {static_cast<size_t>(first), static_cast<size_t>(last - first) + 1};
}

void AppendHeader(std::string& out, const std::string& name, const std::string& value) {
  // As C strings: a header never carries a NUL further.
  out.append(name.c_str());
  out += ": ";
  out.append(value.c_str());
  out += "\r\n";
}

}  // namespace

// Rounded up to whole seconds and at least 1: 1500 ms gives "timeout=2", 0 ms gives "timeout=1".
std::string KeepAliveValue(std::chrono::milliseconds idle_time) {
  auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(idle_time).count());
  return fmt::format("timeout={}, max=1000000", seconds);
}

// Uses up `res`: its headers are edited in place and its body may be moved into `out`.
void WriteReply(const httplib::Request& req, httplib::Response& res,
                std::shared_ptr<const KeptBody> kept, bool routed, ReplyClose close,
                const std::string& keep_alive, WireReply& out) {
  // A body set in the response wins over the kept one. After this line, a non-null `kept` means
  // that the kept body is the source.
  if (!res.body.empty()) kept.reset();
  // The body is `length` bytes at `offset` of `source`.
  const std::string* source = kept ? &kept->plain() : &res.body;
  size_t offset = 0;
  size_t length = source->size();
  // -1 means that no status was set. An explicit one stays, unless the range below cannot be met.
  if (routed && res.status == -1) res.status = req.ranges.empty() ? 200 : 206;
  if (routed && length > 0) {
    const bool compressible = Compressible(res.get_header_value("Content-Type"));
    const Encoding encoding = compressible ? Accepted(req) : Encoding::kNone;
    if (compressible) {
      // One Vary field, with what the handler already varies on.
      const std::string also = res.get_header_value("Vary");
      // set_header adds a field beside an old one, so the old Vary has to go first. The field is
      // set even for a client that accepts no compression, since caches must know that the reply
      // depends on Accept-Encoding.
      res.headers.erase("Vary");
      res.set_header("Vary", also.empty() ? "Accept-Encoding" : "Accept-Encoding, " + also);
    }
    // Turns false once a range is applied: the kept compressed forms encode the full body, so a
    // slice of the plain bytes cannot be cut from them.
    bool whole = true;
    if (req.ranges.size() == 1) {
      const size_t size = source->size();
      auto [first, count] = RangeOf(req.ranges[0], size);
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", first, first + count - 1, size));
      // The offset is tested first because `size - first` and a wrapped count mean nothing past
      // the end. With 900-1999 over 1000 bytes, count is 1100 and length becomes 100.
      if (first < size) {
        offset = first;
        length = std::min(count, size - first);
      } else {
        length = 0;
        res.status = 416;
      }
      whole = false;
    }
    if (encoding != Encoding::kNone && length > 0) {
      const bool gzip = encoding == Encoding::kGzip;
      const std::string* packed = nullptr;
      // For a kept body of 100000 bytes, the full reply uses the kept compressed form. The range
      // 0-49999 is compressed here into out.owned, and 0-9999, being below kCompressFrom, goes out
      // plain.
      if (kept && whole) {
        packed = gzip ? &kept->gzip() : &kept->brotli();
      } else if (length >= kCompressFrom) {
        std::string_view part = std::string_view(*source).substr(offset, length);
        out.owned = gzip ? Gzip(part, kFastGzipLevel) : Brotli(part, kFastBrotliQuality);
        packed = &out.owned;
      }
      // An empty result leaves source, offset and length on the plain bytes, and no
      // Content-Encoding is announced.
      if (packed && !packed->empty()) {
        source = packed;
        offset = 0;
        length = packed->size();
        res.set_header("Content-Encoding", gzip ? "gzip" : "br");
      }
    }
    res.set_header("Content-Length", std::to_string(length));
  }
  if (close.close || req.get_header_value("Connection") == "close") {
    res.set_header("Connection", "close");
  } else {
    res.set_header("Keep-Alive", keep_alive);
  }
  if (!res.has_header("Content-Type") && length > 0) res.set_header("Content-Type", "text/plain");
  if (!res.has_header("Content-Length") && length == 0) res.set_header("Content-Length", "0");
  if (!res.has_header("Accept-Ranges") && req.method == "HEAD") {
    res.set_header("Accept-Ranges", "bytes");
  }
  AddSecurityHeaders(res);
  // Both fields are erased first, so that no second Connection field stays beside the new one.
  if (close.force_close) {
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
  }
  out.head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, StatusText(res.status));
  for (const auto& [name, value] : res.headers) AppendHeader(out.head, name, value);
  out.head += "\r\n";
  // Zeroed only after the head is built, so a HEAD reply still announces the length of the body it
  // leaves out.
  if (req.method == "HEAD") length = 0;
  // Compares addresses: only a body still in the response is moved. Compressed bytes already in
  // out.owned, or a kept body, are left alone.
  if (source == &res.body) {
    out.owned = std::move(res.body);
    source = &out.owned;
  }
  // kept_form points into the kept body, so `kept` has to travel with it. When the body ended up
  // in out.owned, the reply holds no reference to the kept one.
  out.kept_form = source == &out.owned ? nullptr : source;
  out.kept = out.kept_form ? std::move(kept) : nullptr;
  out.offset = offset;
  out.length = length;
}

// Returns string literals, so the caller has nothing to free.
const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocol";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choice";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 306:
      return "unused";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Covers 500, which has no case of its own, and codes missing from the list: 599 reads the
    // same.
    default:
      return "Internal Server Error";
  }
}

}  // namespace tunlark::server

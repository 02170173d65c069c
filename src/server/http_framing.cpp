/*
 * Turns the bytes of a connection into a request head and finds where a chunked body ends.
 * `FindHeadEnd` is called as the buffer grows; once it gives an end, `ParseHead` takes exactly
 * that slice, fills the `RequestHead` and settles how the body is framed. For a chunked body,
 * `ChunkedScanner::Scan` then follows the arriving bytes, and `DecodeChunked` extracts the data
 * only after it reported `kDone`. Malformed input comes back as an enum value, not as an
 * exception.
 */
#include "server/http_framing.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "server/http_util.h"

namespace tunlark::server {
namespace {

// The size check comes first because `std::equal` reads as many characters of `b` as `a` has. The
// casts keep negative `char` values out of `tolower`, where they are undefined.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `fn` with every piece of `text` between `sep`, blanks trimmed and
// empty pieces passed over; returns how many there were.
template <typename Fn>
size_t Split(std::string_view text, char sep, Fn fn) {
  size_t count = 0;
  size_t start = 0;
  // `<=` lets the piece after the last separator be seen; with no separator left, `end` is the
  // text's size and `start` moves past it, which ends the loop. "a  b" split at blanks gives "a"
  // as 0 and "b" as 1, and returns 2.
  while (start <= text.size()) {
    size_t end = std::min(text.find(sep, start), text.size());
    std::string_view piece = Trim(text.substr(start, end - start));
    if (!piece.empty()) fn(count++, piece);
    start = end + 1;
  }
  return count;
}

constexpr size_t kMaxRequestLine = 8192;  // with its CR LF; beyond it 414
constexpr size_t kMaxHeaderLine = 8192;   // with its CR LF; beyond it 400

// Method, target and version between blanks, a method this server knows,
// HTTP/1.0 or 1.1, and at most one "?" in the target.
bool ReadRequestLine(std::string_view line, RequestHead& head) {
  static const std::set<std::string, std::less<>> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (line.find('\0') != std::string_view::npos) return false;
  // The fields are filled before they are judged, so `head` may hold a refused method or version
  // when this returns false.
  size_t pieces = Split(line, ' ', [&](size_t i, std::string_view piece) {
    if (i == 0) head.method = piece;
    if (i == 1) head.target = piece;
    if (i == 2) head.version = piece;
  });
  if (pieces != 3 || !kMethods.contains(head.method)) return false;
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return false;
  size_t parts = Split(head.target, '?', [&](size_t i, std::string_view piece) {
    if (i == 0) head.path = PercentDecode(piece, false);
  });
  return parts <= 2;
}

// With at most 18 digits the value stays below 2^64, so the `std::stoull` in `ParseHead` can
// neither overflow nor throw.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// `scanned` stays at the start of the first unfinished line, so complete lines are not looked at
// twice. For "GET / HTTP/1.1\r\n\r\n" it moves to 16, then the blank line gives 18. The caller
// must set it back to 0 when the buffer's front is removed.
size_t FindHeadEnd(std::string_view buffer, size_t& scanned) {
  while (true) {
    size_t nl = buffer.find('\n', scanned);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buffer.substr(scanned, nl + 1 - scanned);
    // A blank line at the very start stands in the request line's place and does not end the head.
    bool first = scanned == 0;
    scanned = nl + 1;
    if (!first && line == "\r\n") return scanned;
  }
}

HeadError ParseHead(std::string_view text, RequestHead& head) {
  head = RequestHead();
  head.size = text.size();
  size_t nl = text.find('\n');
  std::string_view request_line = text.substr(0, nl + 1);
  if (!request_line.ends_with("\r\n")) return HeadError::kUnparsable;
  head.request_line = request_line.size();
  request_line.remove_suffix(2);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadError::kUnparsable;
  // A bad request line is only noted here: the headers are still read, so that the caller knows
  // whether a body follows.
  bool line_ok = head.request_line <= kMaxRequestLine;
  line_ok = line_ok && ReadRequestLine(request_line, head);

  size_t content_lengths = 0;
  size_t transfer_encodings = 0;
  bool chunked = false;
  bool length_ok = true;
  // Relies on `text` ending in a newline, as `FindHeadEnd` cuts it; otherwise `end + 1` would wrap
  // to 0 and the loop start over.
  for (size_t pos = nl + 1; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end + 1 - pos);
    pos = end + 1;
    // Lines without CR LF are passed over, as the library passes them over.
    if (line == "\r\n" || !line.ends_with("\r\n")) continue;
    if (line.size() > kMaxHeaderLine) line_ok = false;
    line.remove_suffix(2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = Trim(line.substr(colon + 1));
      if (IEquals(name, "Content-Length")) {
        // Repeated lengths must agree: 5 and 5 pass, 5 and 6 are bad framing, as is a value that
        // is not all digits.
        uint64_t length = AllDigits(value) ? std::stoull(std::string(value)) : 0;
        if (!AllDigits(value) || (content_lengths > 0 && length != head.length)) length_ok = false;
        head.length = length;
        ++content_lengths;
      } else if (IEquals(name, "Transfer-Encoding")) {
        chunked = IEquals(value, "chunked");
        ++transfer_encodings;
      } else if (IEquals(name, "Expect") && IEquals(value, "100-continue")) {
        head.expect_continue = true;
      }
      // Headers with an empty value are not stored. The framing checks above use the value before
      // it is decoded.
      if (!value.empty()) {
        head.headers.emplace(std::string(name), PercentDecode(value, false));
      }
    }
  }
  // Only a single "chunked" without any Content-Length is taken, since two framings could put the
  // body's end in different places.
  if (transfer_encodings > 0) {
    if (transfer_encodings > 1 || !chunked || content_lengths > 0) return HeadError::kBadFraming;
    head.body = RequestHead::Body::kChunked;
  } else if (content_lengths > 0) {
    if (!length_ok) return HeadError::kBadFraming;
    // A length of 0 counts as no body, so nothing is waited for.
    head.body = head.length > 0 ? RequestHead::Body::kLength : RequestHead::Body::kNone;
  }
  if (!line_ok) {
    return head.request_line > kMaxRequestLine ? HeadError::kUriTooLong
                                               : HeadError::kBadRequestLine;
  }
  return HeadError::kNone;
}

// Resumes where the last call stopped, so `body` must start at the same byte each time and only
// grow; `pos_` never passes its end. "5\r\nhello\r\n0\r\n\r\n" takes `pos_` through 3, 8, 10 and
// 13 to 15. There is no reset: a new body needs a new scanner.
ChunkedScanner::State ChunkedScanner::Scan(std::string_view body) {
  // Chunk framing may add a little to the data, never several times as much.
  const uint64_t max_raw = max_decoded_ * 2 + 65536;
  while (true) {
    if (pos_ > max_raw) return State::kTooLarge;
    switch (phase_) {
      case Phase::kSize: {
        size_t end = body.find("\r\n", pos_);
        if (end == std::string_view::npos) {
          return body.size() - pos_ > 1024 ? State::kBad : State::kMore;
        }
        std::string_view line = body.substr(pos_, end - pos_);
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
          // A sixteenth digit is refused, which keeps `size` below 2^60. "1a" gives 1 * 16 + 10 =
          // 26.
          if (digits == 15) return State::kBad;
          char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
          size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
          ++digits;
        }
        // Only ";" may follow the digits; what comes after it is skipped unread.
        if (digits == 0 || (digits < line.size() && line[digits] != ';')) return State::kBad;
        pos_ = end + 2;
        if (size == 0) {
          phase_ = Phase::kLast;
          break;
        }
        // Counts the announced size, so a chunk that is too large is refused before its data
        // arrives.
        decoded_ += size;
        if (decoded_ > max_decoded_) return State::kTooLarge;
        remaining_ = size;
        phase_ = Phase::kData;
        break;
      }
      case Phase::kData: {
        // With 10 bytes remaining and 4 received, 6 stay in `remaining_` for the next call.
        uint64_t take = std::min<uint64_t>(remaining_, body.size() - pos_);
        pos_ += take;
        remaining_ -= take;
        if (remaining_ > 0) return State::kMore;
        phase_ = Phase::kDataEnd;
        break;
      }
      case Phase::kDataEnd:
      case Phase::kLast: {
        // Trailer fields are not accepted: the last chunk ends the body.
        if (body.size() - pos_ < 2) return State::kMore;
        if (body.substr(pos_, 2) != "\r\n") return State::kBad;
        pos_ += 2;
        if (phase_ == Phase::kLast) return State::kDone;
        phase_ = Phase::kSize;
        break;
      }
    }
  }
}

// Checks neither digits nor line ends, because `Scan` has done so.
std::string DecodeChunked(std::string_view raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string_view::npos) break;
    uint64_t size = 0;
    for (size_t i = pos; i < end && std::isxdigit(static_cast<unsigned char>(raw[i])); ++i) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    pos = end + 2;
    // A chunk reaching past the input ends the loop, and what was gathered so far is returned.
    if (size == 0 || size > raw.size() - pos) break;
    out.append(raw.substr(pos, size));
    pos += size + 2;
  }
  return out;
}

}  // namespace tunlark::server

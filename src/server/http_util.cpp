/*
 * Helpers that handlers use to read a request and to shape a reply. Form fields, query parameters
 * and cookies are picked out of the raw text on each call, with nothing cached, and are decoded
 * only after the text has been split, so that an encoded separator stays part of its value.
 * Replies for errors and JSON go through a few shared functions, which keeps status codes, content
 * types and the closing line feed alike on the routes that use them.
 */
#include "server/http_util.h"

#include <algorithm>
#include <cctype>

namespace tunlark::server {
namespace {

// The first value of `name` in a multimap that keeps insertion order among
// equal keys.
template <typename Map>
typename Map::const_iterator First(const Map& map, const std::string& name) {
  // lower_bound gives the earliest inserted of equal keys, while find may return any of them.
  auto it = map.lower_bound(name);
  if (it != map.end() && it->first == name) return it;
  return map.end();
}

// The result points into `target`, which must outlive it; a target without "?" gives an empty
// view.
std::string_view QueryPart(const std::string& target) {
  auto mark = target.find('?');
  if (mark == std::string::npos) return {};
  std::string_view query(target);
  query.remove_prefix(mark + 1);
  // A fragment is never sent by browsers, but is not part of the query.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return query;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // With both ends given, std::equal also compares the lengths. The casts matter because
  // std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Media types are case-insensitive ("Application/X-WWW-Form-Urlencoded").
bool IsUrlEncodedForm(const httplib::Request& req) {
  // A named copy, since `type` is a view into it.
  const std::string header = req.get_header_value("Content-Type");
  std::string_view type = header;
  type = TrimBlanks(type.substr(0, type.find(';')));
  return EqualsIgnoringCase(type, "application/x-www-form-urlencoded");
}

// Calls `fn` with every piece of `text` between `sep`, blanks trimmed,
// empty pieces passed over.
template <typename Fn>
void ForEachPiece(std::string_view text, char sep, Fn fn) {
  size_t start = 0;
  while (start < text.size()) {
    // Without a further separator the piece runs to the end of the text, and end + 1 then ends the
    // loop. "a&&b" calls `fn` with "a" and "b" only.
    size_t end = std::min(text.find(sep, start), text.size());
    std::string_view piece = TrimBlanks(text.substr(start, end - start));
    if (!piece.empty()) fn(piece);
    start = end + 1;
  }
}

// The value of `count` hexadecimal digits at `text[at]`, or -1.
int HexAt(std::string_view text, size_t at, size_t count) {
  // The length is checked first, so a sequence cut off by the end of the text is refused as a
  // whole, not read as a shorter number.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (char c : text.substr(at, count)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A code point below U+10000 in UTF-8; surrogates give nothing.
void AppendUtf8(int code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // U+0416, for example: 0x416 >> 6 is 0x10, which gives 0xD0, and the low six bits 0x16 give
    // 0x96.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0xD800 || code >= 0xE000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The first value of `name` in urlencoded `text`. In each piece between
// "&" the first non-empty part between "=" is the name and the last further
// one the value.
std::optional<std::string> FirstFormValue(std::string_view text, std::string_view name) {
  // Stays empty only when the name does not occur: "a" and "a=" both find "a" with an empty value.
  std::optional<std::string> found;
  ForEachPiece(text, '&', [&](std::string_view piece) {
    if (found) return;
    std::string_view key;
    std::string_view value;
    // ForEachPiece passes no empty part, so `key` is filled by the first call and each later part
    // overwrites `value`: "a=1=2" gives "a" and "2".
    ForEachPiece(piece, '=', [&](std::string_view part) { (key.empty() ? key : value) = part; });
    if (!key.empty() && PercentDecode(key, true) == name) found = PercentDecode(value, true);
  });
  return found;
}

bool IsCookieNameByte(unsigned char c) {
  // Printable ASCII without the blank and the separators; control bytes and bytes from 0x7F up
  // fail.
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool AllOf(std::string_view text, bool (*pred)(unsigned char)) {
  return std::all_of(text.begin(), text.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  // Enough for the whole result: the longest output, three bytes, comes from the six characters of
  // a "%uXXXX".
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] == 'u') {
      if (int code = HexAt(text, i + 2, 4); code >= 0) {
        AppendUtf8(code, out);
        // Five here and one from the loop step over the six characters of "%uXXXX". Decoded bytes
        // are not looked at again, so "%2B" gives a plus sign even where "+" is a blank.
        i += 5;
        continue;
      }
    } else if (c == '%' && i + 1 < text.size()) {
      if (int byte = HexAt(text, i + 1, 2); byte >= 0) {
        out += static_cast<char>(byte);
        i += 2;
        continue;
      }
    }
    // A "%" without valid digits lands here and is copied alone; the characters after it are then
    // read in their own right.
    out += plus_is_blank && c == '+' ? ' ' : c;
  }
  return out;
}

void ErrorReply(httplib::Response& res, int status, const std::string& message) {
  // A length set earlier belonged to another body and would not fit the one set below.
  res.headers.erase("Content-Length");
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

int HttpStatus(ErrorCode code) {
  // There is no default label, so a compiler that warns about unhandled enumerators points out a
  // new ErrorCode; until it gets a case it is answered with 500.
  switch (code) {
    case ErrorCode::kInvalid:
      return 400;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kConflict:
      return 409;
    case ErrorCode::kTooLarge:
      return 413;
    case ErrorCode::kBusy:
    case ErrorCode::kUnavailable:
      return 503;
    case ErrorCode::kOther:
    case ErrorCode::kExitStatus:
    case ErrorCode::kNotInPath:
      break;
  }
  return 500;
}

void ErrorReply(httplib::Response& res, const Error& error) {
  ErrorReply(res, HttpStatus(error.code), error.message);
}

void AddSecurityHeaders(httplib::Response& res) {
  static const std::pair<const char*, const char*> kHeaders[] = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
  };
  for (const auto& [name, value] : kHeaders) {
    // set_header adds a header and does not replace one, so the check keeps a value the handler
    // has set and avoids sending the name twice.
    if (!res.has_header(name)) res.set_header(name, value);
  }
}

void JsonReply(httplib::Response& res, const database::Json& value) {
  JsonTextReply(res, database::EncodeJson(value, false));
}

void JsonTextReply(httplib::Response& res, std::string_view json) {
  res.status = 200;
  // Room for the line feed, so that a long list is copied once.
  res.body.reserve(json.size() + 1);
  res.set_content(json.data(), json.size(), "application/json");
  // Comes after set_content, which replaces the whole body.
  res.body += '\n';
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  return FormField(req, name).value_or("");
}

std::optional<std::string> FormField(const httplib::Request& req, const std::string& name) {
  // The body speaks first, then the query string.
  if (IsUrlEncodedForm(req)) {
    // A field sent empty in the body still counts as found, so "a=" there wins over "?a=1" in the
    // URL.
    if (auto value = FirstFormValue(req.body, name)) return *value;
  }
  // Equal keys stand next to each other in the multimap, so the loop ends at the first other name.
  for (auto it = First(req.files, name); it != req.files.end() && it->first == name; ++it) {
    // File parts are uploads, not field values.
    if (it->second.filename.empty()) return it->second.content;
  }
  return FirstFormValue(QueryPart(req.target), name);
}

std::string QueryValue(const httplib::Request& req, const std::string& name) {
  return FirstFormValue(QueryPart(req.target), name).value_or("");
}

std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    std::string line = req.get_header_value("Cookie", i);
    std::string_view rest(line);
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, end));
      // Moved on before the checks below, so that their `continue` cannot meet the same part
      // again.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = part.find('=');
      // The name must match exactly, case included; a part without "=" is no cookie.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of quotes is taken off before the check, because IsCookieValueByte refuses a
      // quote: lang="en" gives en.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // A malformed cookie is passed over, as if it had not been sent.
      if (AllOf(name, IsCookieNameByte) && AllOf(value, IsCookieValueByte)) {
        // Copied, since `value` points into `line`, which ends with this round.
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

Replied RequirePost(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") return Replied::kNo;
  ErrorReply(res, 405, "Method not allowed");
  return Replied::kYes;
}

}  // namespace tunlark::server

#include "server/http_util.h"

#include <algorithm>

namespace tunlark::server {
namespace {

// The first value of `name` in a multimap that keeps insertion order among
// equal keys.
template <typename Map>
typename Map::const_iterator First(const Map& map, const std::string& name) {
  auto it = map.lower_bound(name);
  if (it != map.end() && it->first == name) return it;
  return map.end();
}

std::string_view QueryPart(const std::string& target) {
  auto mark = target.find('?');
  if (mark == std::string::npos) return {};
  std::string_view query(target);
  query.remove_prefix(mark + 1);
  // A fragment is never sent by browsers, but is not part of the query.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return query;
}

bool IsUrlEncodedForm(const httplib::Request& req) {
  return req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded");
}

bool IsCookieNameByte(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool AllOf(std::string_view text, bool (*pred)(unsigned char)) {
  return std::all_of(text.begin(), text.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

}  // namespace

void ErrorReply(httplib::Response& res, int status, const std::string& message) {
  res.headers.erase("Content-Length");
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void JsonReply(httplib::Response& res, const database::Json& value) {
  res.status = 200;
  res.set_content(database::EncodeJson(value, false) + "\n", "application/json");
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  return FormField(req, name).value_or("");
}

std::optional<std::string> FormField(const httplib::Request& req, const std::string& name) {
  // The body speaks first, then the query string.
  if (IsUrlEncodedForm(req)) {
    httplib::Params body;
    httplib::detail::parse_query_text(req.body, body);
    if (auto it = First(body, name); it != body.end()) return it->second;
  }
  for (auto it = First(req.files, name); it != req.files.end() && it->first == name; ++it) {
    // File parts are uploads, not field values.
    if (it->second.filename.empty()) return it->second.content;
  }
  httplib::Params query;
  httplib::detail::parse_query_text(std::string(QueryPart(req.target)), query);
  if (auto it = First(query, name); it != query.end()) return it->second;
  return std::nullopt;
}

std::string QueryValue(const httplib::Request& req, const std::string& name) {
  httplib::Params query;
  httplib::detail::parse_query_text(std::string(QueryPart(req.target)), query);
  if (auto it = First(query, name); it != query.end()) return it->second;
  return "";
}

std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    std::string line = req.get_header_value("Cookie", i);
    std::string_view rest(line);
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // A malformed cookie is passed over, as if it had not been sent.
      if (AllOf(name, IsCookieNameByte) && AllOf(value, IsCookieValueByte)) {
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

bool RequirePost(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") return true;
  ErrorReply(res, 405, "Method not allowed");
  return false;
}

}  // namespace tunlark::server

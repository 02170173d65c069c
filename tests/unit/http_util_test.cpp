/*
 * Checks the helpers between httplib's requests and replies and the panel's routes: how a reply
 * gets its status, body and headers, and how a form field, query parameter or cookie is looked up.
 * Requests are built by hand and passed straight to the helpers, so no server or socket is
 * involved. Most tests walk a table of inputs and print the failing input with the mismatch.
 * FormValue looks in the body first and falls back to the query, while QueryValue looks at the
 * query alone; both decode by the same rules.
 */
#include "server/http_util.h"

#include <gtest/gtest.h>

namespace tunlark::server {
namespace {

// Builds the kind of POST an HTML form sends. The target may carry a query as well, so one request
// can hold the same field in both places.
httplib::Request UrlEncoded(std::string target, std::string body) {
  httplib::Request req;
  req.method = "POST";
  req.target = std::move(target);
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(body);
  return req;
}

TEST(ErrorReply, PlainTextWithLineFeedAndNosniff) {
  httplib::Response res;
  // A length left over from an earlier body would disagree with the new one, so ErrorReply has to
  // drop this header.
  res.set_header("Content-Length", "99");
  ErrorReply(res, 400, "подсеть должна быть /24");
  EXPECT_EQ(400, res.status);
  EXPECT_EQ("подсеть должна быть /24\n", res.body);
  EXPECT_EQ("text/plain; charset=utf-8", res.get_header_value("Content-Type"));
  EXPECT_EQ("nosniff", res.get_header_value("X-Content-Type-Options"));
  EXPECT_FALSE(res.has_header("Content-Length"));
}

TEST(JsonReply, CompactWithEscapesAndLineFeed) {
  httplib::Response res;
  database::Json value = database::Json::object();
  value["name"] = "a<b>&c";
  value["list"] = database::Json::array({1, 2});
  JsonReply(res, value);
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"list\":[1,2]}\n", res.body);
  EXPECT_EQ("application/json", res.get_header_value("Content-Type"));
}

TEST(FormValue, ReadsBodyThenQueryFirstValueCounts) {
  // In the first case "a+b%26c" is split from its neighbour at "&" before decoding, so the decoded
  // "&" stays inside the value "a b&c". An empty value and a missing field both give "".
  static const struct {
    const char* target;
    const char* body;
    const char* name;
    const char* want;
  } cases[] = {
      {"/x", "name=a+b%26c&name=second", "name", "a b&c"},
      {"/x?name=query", "name=body", "name", "body"},
      {"/x?name=query&name=again", "other=1", "name", "query"},
      {"/x", "name=", "name", ""},
      {"/x", "", "name", ""},
      {"/x", "%zz=1&name=%20spaced%20", "name", " spaced "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, FormValue(UrlEncoded(c.target, c.body), c.name)) << c.target << " " << c.body;
  }
}

TEST(FormValue, MediaTypeInAnyLetterCase) {
  for (const char* type : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded",
                           "APPLICATION/X-WWW-FORM-URLENCODED; charset=UTF-8",
                           " application/x-www-form-urlencoded ;charset=utf-8"}) {
    auto req = UrlEncoded("/x", "name=body");
    // httplib keeps headers in a multimap, where emplace adds a second entry; without the erase
    // the helper's own type would still be found.
    req.headers.erase("Content-Type");
    req.headers.emplace("Content-Type", type);
    EXPECT_EQ("body", FormValue(req, "name")) << type;
  }
  auto req = UrlEncoded("/x?name=query", "name=body");
  req.headers.erase("Content-Type");
  req.headers.emplace("Content-Type", "text/plain");
  // A body of another media type is not parsed as a form, so the query's value counts although the
  // body has the same field.
  EXPECT_EQ("query", FormValue(req, "name"));
}

// The reader's rules, pinned: the panel has always read forms this way.
TEST(QueryValue, DecodingRules) {
  // Blanks are trimmed before decoding: a literal blank around a part goes, while one written as
  // %20 survives. In "%zz%4%41" only "%41" is a whole escape, which gives "%zz%4A".
  static const struct {
    const char* query;
    const char* name;
    const char* want;
  } cases[] = {
      {"a=b=c", "a", "c"},                    // the last part after "=" counts
      {"=x", "x", ""},                        // the first non-empty part is the name
      {" a = b &c", "a", "b"},                // blanks and tabs around parts go
      {"a=%u0041%u00e9%uD800!", "a", "Aé!"},  // %uXXXX in UTF-8, surrogates dropped
      {"a=%zz%4%41", "a", "%zz%4A"},          // a "%" without two hex digits stays
      {"a&a=2", "a", ""},                     // a bare name has the empty value
      {"%61=1", "a", "1"},                    // names are decoded too
      {"b=1&&&a=2", "a", "2"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.target = std::string("/x?") + c.query;
    EXPECT_EQ(c.want, QueryValue(req, c.name)) << c.query;
    // A form field read from the query follows the same rules.
    EXPECT_EQ(c.want, FormValue(req, c.name)) << c.query;
  }
}

TEST(FormValue, MultipartFieldsButNotFiles) {
  httplib::Request req;
  req.method = "POST";
  req.target = "/x?comment=query";
  // An entry with an empty file name is an ordinary field, and the first of two equal names
  // counts. "upload" has a file name, so FormValue answers "" for it and not the file's bytes.
  req.files.emplace("name", httplib::MultipartFormData{"name", "first", "", ""});
  req.files.emplace("name", httplib::MultipartFormData{"name", "second", "", ""});
  req.files.emplace("upload", httplib::MultipartFormData{"upload", "bytes", "a.txt", "text/plain"});
  EXPECT_EQ("first", FormValue(req, "name"));
  EXPECT_EQ("", FormValue(req, "upload"));
  EXPECT_EQ("query", FormValue(req, "comment"));
}

TEST(QueryValue, IgnoresTheBody) {
  auto req = UrlEncoded("/api/clients?server_id=17&server_id=18", "server_id=99&id=5");
  EXPECT_EQ("17", QueryValue(req, "server_id"));
  EXPECT_EQ("", QueryValue(req, "id"));
}

// Each kind of failure answers one status on every route; an error of the
// host's (a missing file, a failed command) is the panel's own fault.
TEST(ErrorReply, StatusFollowsTheKindOfError) {
  const std::pair<ErrorCode, int> cases[] = {
      {ErrorCode::kInvalid, 400},  {ErrorCode::kNotFound, 404},   {ErrorCode::kConflict, 409},
      {ErrorCode::kTooLarge, 413}, {ErrorCode::kBusy, 503},       {ErrorCode::kUnavailable, 503},
      {ErrorCode::kOther, 500},    {ErrorCode::kExitStatus, 500}, {ErrorCode::kNotInPath, 500},
  };
  for (const auto& [code, status] : cases) {
    httplib::Response res;
    ErrorReply(res, Error(code, "Why it failed"));
    EXPECT_EQ(status, res.status) << static_cast<int>(code);
    EXPECT_EQ("Why it failed\n", res.body);
    EXPECT_EQ("text/plain; charset=utf-8", res.get_header_value("Content-Type"));
  }
}

TEST(RequirePost, OtherMethodsGet405) {
  // The method is compared with its letter case, so "post" is refused like GET.
  for (const char* method : {"GET", "PUT", "DELETE", "HEAD", "post"}) {
    httplib::Request req;
    req.method = method;
    httplib::Response res;
    EXPECT_EQ(Replied::kYes, RequirePost(req, res)) << method;
    EXPECT_EQ(405, res.status) << method;
    EXPECT_EQ("Method not allowed\n", res.body) << method;
    EXPECT_FALSE(res.has_header("Allow")) << method;
  }
  httplib::Request post;
  post.method = "POST";
  httplib::Response res;
  EXPECT_EQ(Replied::kNo, RequirePost(post, res));
  // httplib starts a response at status -1, so this shows that an accepted request leaves the
  // reply untouched for the handler.
  EXPECT_EQ(-1, res.status);
}

// The name must match whole, so "xauth" is not "auth", and a bare "auth" without "=" is no cookie.
// A value with a backslash is skipped and the search goes on to "good". An empty value is found as
// "", which differs from nullopt.
TEST(CookieValue, FirstWellFormedOfAllHeaders) {
  static const struct {
    std::vector<const char*> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{"auth=abc"}, "abc"},
      {{"theme=dark; auth=abc; auth=def"}, "abc"},
      {{"theme=dark", "auth=second-header"}, "second-header"},
      {{"auth=\"quoted\""}, "quoted"},
      {{"auth=bad\\value; auth=good"}, "good"},
      {{"xauth=abc; auth"}, std::nullopt},
      {{}, std::nullopt},
      {{"auth="}, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    for (const char* h : c.headers) req.headers.emplace("Cookie", h);
    EXPECT_EQ(c.want, CookieValue(req, "auth")) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

}  // namespace
}  // namespace tunlark::server

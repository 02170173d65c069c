#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "database/json.h"
#include "platform/error.h"

namespace tunlark::server {

// "%XX" as a byte and "%uXXXX" as a character in UTF-8 (a surrogate as
// nothing); a "%" that starts neither stays. With `plus_is_blank` (forms and
// query strings) "+" is a blank.
std::string PercentDecode(std::string_view text, bool plus_is_blank);

// Whether a helper that checks a request has answered it already (with a
// refusal): a handler that gets kYes returns at once.
enum class [[nodiscard]] Replied{kNo, kYes};

// Plain-text error reply: the message and a line feed, with nosniff.
void ErrorReply(httplib::Response& res, int status, const std::string& message);

// The status of each kind of failure, the same on every route: kInvalid
// 400, kNotFound 404, kConflict 409, kTooLarge 413, kBusy and kUnavailable
// 503, anything else 500.
int HttpStatus(ErrorCode code);
// The error reply of `error`: its message with the status of its kind.
void ErrorReply(httplib::Response& res, const Error& error);

// What every reply carries: no framing by other pages, no type sniffing.
void AddSecurityHeaders(httplib::Response& res);

// Compact JSON reply with a line feed, status 200.
void JsonReply(httplib::Response& res, const database::Json& value);
// The same reply from text already encoded in compact form.
void JsonTextReply(httplib::Response& res, std::string_view json);

// A form field from an urlencoded or multipart body, or the query string;
// the first value counts, missing reads as empty.
std::string FormValue(const httplib::Request& req, const std::string& name);
// The same, but nothing when the field is not sent at all.
std::optional<std::string> FormField(const httplib::Request& req, const std::string& name);

// A parameter of the URL's query string only.
std::string QueryValue(const httplib::Request& req, const std::string& name);

// The value of the first well-formed cookie called `name` over all Cookie
// headers in the order sent; nothing when there is none.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name);

// Answers any method but POST with 405 "Method not allowed".
Replied RequirePost(const httplib::Request& req, httplib::Response& res);

}  // namespace tunlark::server

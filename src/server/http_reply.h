#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>

#include "server/kept_body.h"

namespace tunlark::server {

// A reply on its way out: the status line and headers, then the body, which
// is a part of either `owned` or one form of a kept body (held alive by
// `kept`). Moving it keeps the body in place.
struct WireReply {
  std::string head;
  std::string owned;
  std::shared_ptr<const KeptBody> kept;
  const std::string* kept_form = nullptr;  // the body's string when it is kept
  size_t offset = 0;
  size_t length = 0;

  std::string_view body() const {
    return std::string_view(kept_form ? *kept_form : owned).substr(offset, length);
  }
  size_t size() const { return head.size() + length; }
};

// How a reply ends its connection.
struct ReplyClose {
  bool close = false;        // "Connection: close" unless the request asks for it anyway
  bool force_close = false;  // also instead of a Keep-Alive that the request asked for
};

// Non-kept replies below this size are sent uncompressed: compressing them
// costs more time than their bytes take on the wire.
inline constexpr size_t kCompressFrom = 16 * 1024;

// "timeout=T, max=N" of every kept-alive reply.
std::string KeepAliveValue(std::chrono::milliseconds idle_time);

// The bytes of `res` as the answer to `req`. `kept` stands for the body when
// res.body is empty. A routed reply has its single range applied and its
// body compressed when the client accepts it (br first, then gzip) and its
// type is text; a kept body is sent in the form made once, any other only
// when it is large, with a fast level. A reply that is not routed (the
// request line or its Range header could not be read) has no body.
void WriteReply(const httplib::Request& req, httplib::Response& res,
                std::shared_ptr<const KeptBody> kept, bool routed, ReplyClose close,
                const std::string& keep_alive, WireReply& out);

// The reason phrase of a status code.
const char* StatusText(int status);

}  // namespace tunlark::server

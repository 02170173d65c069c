#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tunlark::server {

// A reply body that many replies send: the plain bytes and their gzip and
// brotli forms, each compressed once, when first asked for, and then shared
// by every reply that sends it.
class KeptBody {
 public:
  // `brotli_quality` for the brotli form: high for fixed pages, moderate
  // for bodies that change with the database.
  KeptBody(std::string plain, int brotli_quality);

  const std::string& plain() const { return plain_; }
  const std::string& gzip() const;
  const std::string& brotli() const;

 private:
  std::string plain_;
  int brotli_quality_;
  mutable std::once_flag gzip_once_, brotli_once_;
  mutable std::string gzip_, brotli_;
};

// Brotli quality of bodies kept until the database changes: a list of 10,000
// clients compresses in tens of milliseconds, once per change.
inline constexpr int kChangingBrotliQuality = 5;
// Fixed pages and scripts: compressed once per process, so the best.
inline constexpr int kFixedBrotliQuality = 11;

// Answers with `body` as `type`, status 200. Inside the server the kept
// bytes are sent as they are; a handler called directly (as in tests) gets
// them copied into res.body.
void KeptReply(httplib::Response& res, std::shared_ptr<const KeptBody> body,
               const std::string& type);

// Where KeptReply leaves its body while the server runs a handler on this
// thread; the server reads it back after the handler returned.
class KeptCapture {
 public:
  KeptCapture();
  ~KeptCapture();
  KeptCapture(const KeptCapture&) = delete;
  KeptCapture& operator=(const KeptCapture&) = delete;
  std::shared_ptr<const KeptBody> Take() { return std::move(body_); }

 private:
  friend void KeptReply(httplib::Response&, std::shared_ptr<const KeptBody>, const std::string&);
  std::shared_ptr<const KeptBody> body_;
  KeptCapture* outer_;
};

// gzip (RFC 1952) and brotli forms of `text`; empty when the compressor fails.
std::string Gzip(std::string_view text, int level);
std::string Brotli(std::string_view text, int quality);

}  // namespace tunlark::server

/*
 * Compresses a reply body at most once per format and passes it to the server by pointer instead
 * of copying it. A capture object on the stack registers itself for its thread, the handler's
 * reply then lands in it, and without one the plain bytes go straight into the response.
 */
#include "server/kept_body.h"

#include <brotli/encode.h>
#include <zlib.h>

namespace tunlark::server {
namespace {

thread_local KeptCapture* current_capture = nullptr;

}  // namespace

KeptBody::KeptBody(std::string plain, int brotli_quality)
    : plain_(std::move(plain)), brotli_quality_(brotli_quality) {}

const std::string& KeptBody::gzip() const {
  // Concurrent first callers wait here for one compression; a failure leaves an empty string,
  // which is kept and not retried.
  std::call_once(gzip_once_, [this] { gzip_ = Gzip(plain_, Z_DEFAULT_COMPRESSION); });
  return gzip_;
}

const std::string& KeptBody::brotli() const {
  std::call_once(brotli_once_, [this] { brotli_ = Brotli(plain_, brotli_quality_); });
  return brotli_;
}

void KeptReply(httplib::Response& res, std::shared_ptr<const KeptBody> body,
               const std::string& type) {
  res.status = 200;
  if (current_capture) {
    res.body.clear();
    // set_header adds to a multimap, so an earlier Content-Type would otherwise remain beside the
    // new one.
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", type);
    current_capture->body_ = std::move(body);
    return;
  }
  res.set_content(body->plain(), type);
}

KeptCapture::KeptCapture() : outer_(current_capture) { current_capture = this; }

// Restoring the outer capture lets captures nest, provided they are destroyed in reverse order on
// the same thread.
KeptCapture::~KeptCapture() { current_capture = outer_; }

std::string Gzip(std::string_view text, int level) {
  z_stream stream{};
  // 31: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // With deflateBound's worst-case size, a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return {};
  out.shrink_to_fit();
  return out;
}

std::string Brotli(std::string_view text, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0) size = text.size() + 1024;
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the bytes written.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

}  // namespace tunlark::server

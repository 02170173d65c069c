#include "server/qr.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <optional>
#include <qrcodegen.hpp>
#include <vector>

namespace tunlark::server {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int kQuietZone = 4;

std::optional<QrCode> Encode(std::string_view text) {
  try {
    // makeSegments stops at a NUL; such a text goes in as raw bytes.
    std::vector<QrSegment> segments =
        text.find('\0') != std::string_view::npos
            ? std::vector<QrSegment>{QrSegment::makeBytes(
                  std::vector<std::uint8_t>(text.begin(), text.end()))}
            : QrSegment::makeSegments(std::string(text).c_str());
    // Level M exactly: the library would otherwise raise the level whenever
    // the text still fits the same symbol version.
    return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                  QrCode::MAX_VERSION, -1, false);
  } catch (const std::exception&) {
    // qrcodegen::data_too_long: no symbol holds the text.
    return std::nullopt;
  }
}

// Rows of a 1-bit grayscale image: a set bit is light, a clear bit dark.
// Pixel (x, y) takes the module under it, the quiet zone counted in.
std::vector<std::vector<png_byte>> Rasterize(const QrCode& qr, int size) {
  int modules = qr.getSize() + 2 * kQuietZone;
  auto module_at = [&](int pixel) { return pixel * modules / size - kQuietZone; };
  std::vector<std::vector<png_byte>> rows(size, std::vector<png_byte>((size + 7) / 8, 0));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // getModule is false outside the symbol, which makes the quiet zone light.
      if (!qr.getModule(module_at(x), module_at(y))) {
        rows[y][x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
      }
    }
  }
  return rows;
}

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void NoFlush(png_structp) {}

// libpng reports errors by longjmp, so this frame holds nothing that needs a
// destructor; the caller owns the buffers.
bool WritePNG(int size, png_bytepp rows, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, size, size, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> QRCodePNG(std::string_view text, int size) {
  if (size <= 0) return Fail("image size must be positive");
  auto qr = Encode(text);
  if (!qr) return Fail("text too long for a QR code");

  auto rows = Rasterize(*qr, size);
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  std::string out;
  if (!WritePNG(size, pointers.data(), &out)) return Fail("PNG encoding failed");
  return out;
}

}  // namespace tunlark::server

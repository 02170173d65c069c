/*
 * Checks the QR picture of a client configuration in two independent ways. One decodes the PNG and
 * compares each pixel with a symbol built here from the same text; the other writes the PNG to
 * disk and lets zbarimg read the text back. The pixel check fixes size, error correction level and
 * quiet zone, which a reader would tolerate if they changed.
 */
#include "server/qr.h"

#include <gtest/gtest.h>
#include <png.h>

#include <qrcodegen.hpp>

#include "fake_runner.h"
#include "platform/command_runner.h"
#include "platform/files.h"

namespace tunlark::server {
namespace {

const char kConfig[] =
    "[Interface]\nPrivateKey = CLIENTPRIVATEKEYCLIENTPRIVATEKEYCLIENTPRIV=\n"
    "Address = 10.8.0.2/32\nDNS = 8.8.8.8, 1.1.1.1\n\n[Peer]\n"
    "PublicKey = SERVERPUBLICKEYSERVERPUBLICKEYSERVERPUBLIC=\nEndpoint = 192.0.2.1:51820\n"
    "AllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 10\n";

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<png_byte> pixels;
};

// Returns nullopt for bytes that libpng cannot read, otherwise one byte per pixel, row after row
// from the top.
std::optional<Gray> DecodePNG(const std::string& bytes) {
  png_image image{};
  // libpng refuses the structure unless the version is set and the rest is zero.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The format must be chosen between the two libpng calls and before the buffer is sized, since
  // PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_GRAY;
  Gray gray{static_cast<int>(image.width), static_cast<int>(image.height),
            std::vector<png_byte>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, gray.pixels.data(), 0, nullptr)) return std::nullopt;
  return gray;
}

TEST(QRCode, EachPixelTakesTheModuleUnderItAtLevelM) {
  // A short text would fit a higher level in the same symbol version; the
  // level stays M all the same.
  for (const char* text : {kConfig, "x"}) {
    auto png = QRCodePNG(text, 256);
    ASSERT_TRUE(png.has_value()) << png.error().message;
    ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << text;
    auto image = DecodePNG(*png);
    ASSERT_TRUE(image.has_value()) << text;
    ASSERT_EQ(256, image->width) << text;
    ASSERT_EQ(256, image->height) << text;

    using qrcodegen::QrCode;
    // The last two arguments pick the mask automatically and forbid raising the level when there
    // is room to spare.
    auto qr = QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text), QrCode::Ecc::MEDIUM,
                                     QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    ASSERT_EQ(QrCode::Ecc::MEDIUM, qr.getErrorCorrectionLevel()) << text;
    // Four light modules on each side make up the quiet zone, hence 8 more than the symbol.
    int modules = qr.getSize() + 8;
    int wrong = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        // For "x" the symbol has 21 modules, 29 with the border: x = 35 gives 3 - 4 = -1, still
        // border, and x = 36 gives 0, the first column. getModule answers light outside the
        // symbol.
        bool dark = qr.getModule(x * modules / 256 - 4, y * modules / 256 - 4);
        png_byte pixel = image->pixels[y * 256 + x];
        if (pixel != (dark ? 0 : 255)) ++wrong;
      }
    }
    EXPECT_EQ(0, wrong) << text;
    // The quiet zone is light on every side.
    EXPECT_EQ(255, image->pixels[0]) << text;
    EXPECT_EQ(255, image->pixels[256 * 256 - 1]) << text;
  }
}

TEST(QRCode, DecodesToTheExactText) {
  auto png = QRCodePNG(kConfig, 256);
  ASSERT_TRUE(png.has_value());
  testing::TempDir dir;
  auto file = dir.path() / "config.png";
  ASSERT_TRUE(platform::WriteFile(file, *png, 0600).has_value());

  platform::ProcessRunner runner;
  auto run = runner.Run({"zbarimg", "--raw", "-q", file.string()}, platform::Capture::kStdout);
  // A machine without zbarimg skips the case, so this must come before the check that the run
  // succeeded.
  if (run.error && run.error->code == ErrorCode::kNotInPath) GTEST_SKIP() << "zbarimg missing";
  ASSERT_TRUE(run.ok()) << run.error->message;
  // zbarimg ends each symbol with a line feed of its own.
  EXPECT_EQ(std::string(kConfig) + "\n", run.output);
}

// The largest symbol holds 2331 bytes at level M, so 4000 cannot fit.
TEST(QRCode, TextTooLongFails) { EXPECT_FALSE(QRCodePNG(std::string(4000, 'x'), 256).has_value()); }

}  // namespace
}  // namespace tunlark::server

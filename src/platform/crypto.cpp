/*
 * Wraps OpenSSL and the kernel's random source in functions that take and return strings of bytes.
 * The hexadecimal digests end in Hex, SameSecret compares by way of Sha256, and the two unpadded
 * encodings share PackBits, while padded base64 goes through OpenSSL's block coder. Refusal shows
 * in different ways: RandomBytes throws, Unbase64 returns nothing and Base32Decode returns false.
 */
#include "platform/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace tunlark::platform {
namespace {

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// `data` written `width` bits to a character of `alphabet`, the last one
// filled with zero bits; no padding.
std::string PackBits(std::string_view data, std::string_view alphabet, int width) {
  const uint32_t mask = (1u << width) - 1;
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // Fewer than `width` bits wait between bytes, so at most 13 matter at once; older ones shift
    // off the top or are masked out. With width 5 the byte 0x66 gives 01100, which is 12 or 'M' in
    // base32, and leaves 110.
    while (bits >= width) {
      bits -= width;
      out += alphabet[(buffer >> bits) & mask];
    }
  }
  // The leftover 110 becomes 11000, which is 24 or 'Y', so that byte encodes as "MY".
  if (bits > 0) out += alphabet[(buffer << (width - bits)) & mask];
  return out;
}

}  // namespace

std::string RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `done`.
  while (done < size) {
    ssize_t n = ::getrandom(bytes.data() + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("getrandom: errno {}", errno));
    }
    done += static_cast<size_t>(n);
  }
  return bytes;
}

std::string Hex(std::string_view data) {
  std::string hex;
  hex.reserve(2 * data.size());
  for (unsigned char b : data) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  const auto digest = Sha256(data);
  return Hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &size);
  return Hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

bool SameSecret(std::string_view a, std::string_view b) {
  auto x = Sha256(a);
  auto y = Sha256(b);
  // Both digests are 32 bytes, and CRYPTO_memcmp reads them to the end wherever they differ.
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes. EVP_EncodeBlock also writes a closing
  // zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  size_t padding = 0;
  // "Zg==" decodes to three bytes; its two '=' are taken off and one byte stays.
  for (size_t i = text.size(); i > 0 && padding < 2 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  // Only the one text that writes these bytes is base64: stray padding or
  // bits past the end are refused.
  if (Base64(out) != text) return std::nullopt;
  return out;
}

std::string Base64Url(std::string_view data) {
  return PackBits(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6);
}

std::string Base32Encode(std::string_view data) { return PackBits(data, kBase32Alphabet, 5); }

// Check the result before using `out`: on false it holds the bytes decoded so far.
bool Base32Decode(std::string_view text, std::string& out) {
  out.clear();
  uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    // After the first '=' only further '=', blanks and dashes may follow.
    if (padding) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto value = kBase32Alphabet.find(c);
    if (value == std::string_view::npos) return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    // "MY" brings ten bits: the upper eight give back 0x66, and the two left at the end are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return true;
}

}  // namespace tunlark::platform

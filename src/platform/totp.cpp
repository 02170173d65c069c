/*
 * Turns a shared key and a counter into a short decimal code: the counter is signed with
 * HMAC-SHA-1, four bytes of the result are picked and then cut to the wanted number of digits. It
 * keeps no state, so equal inputs give equal codes.
 */
#include "platform/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tunlark::platform {

std::string Hotp(std::string_view key, uint64_t counter, int digits) {
  std::array<unsigned char, 8> message{};
  // Filled from the end, so the high byte comes first: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       mac.data(), &size);
  // Dynamic truncation: four bytes at the offset that the last nibble names.
  const unsigned offset = mac[size - 1] & 0x0f;
  // The offset is at most 15, so the last byte read is 18 of SHA-1's 0 to 19. Clearing the top bit
  // leaves a 31-bit number.
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  uint32_t modulus = 1;
  // Holds for up to 9 digits; ten to the tenth no longer fits in 32 bits.
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

}  // namespace tunlark::platform

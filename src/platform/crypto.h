#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunlark::platform {

// `size` bytes from getrandom. Throws when the kernel has no secure source:
// nothing that needs these bytes may go on without them.
std::string RandomBytes(size_t size);

// `data` as lower-case hexadecimal, two characters a byte.
std::string Hex(std::string_view data);

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 of `data` under `key` as 64 lower-case hexadecimal characters.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// True when `a` and `b` are equal. The time taken shows neither their content
// nor their lengths: digests of both are compared.
bool SameSecret(std::string_view a, std::string_view b);

// RFC 4648 base64url without padding.
std::string Base64Url(std::string_view data);

// RFC 4648 base64 with padding, and its reader; nothing when the text is
// not base64.
std::string Base64(std::string_view data);
std::optional<std::string> Unbase64(std::string_view text);

// RFC 4648 base32 (upper case, no padding) and its reader, which also takes
// lower case, padding and blanks; nothing when the text is not base32.
std::string Base32Encode(std::string_view data);
bool Base32Decode(std::string_view text, std::string& out);

}  // namespace tunlark::platform

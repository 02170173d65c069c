/*
 * Checks and makes password hashes through libcrypt, and moves the login password and second
 * factor in and out of config.json. Hashing goes through Crypt, which turns a libcrypt failure
 * into an empty result. Key access goes through FindKey, so reading, replacing and erasing agree
 * on which spelling of a key counts. No state is kept between calls: loading and saving both read
 * the file anew.
 */
#include "database/password.h"

#include <crypt.h>

#include <memory>

#include "database/json.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace tunlark::database {
namespace {

constexpr std::string_view kSecretKey = "totp_secret";
constexpr std::string_view kRecoveryKey = "totp_recovery";

// crypt_rn's output for `phrase` with `setting`, or nothing on failure
// (libcrypt then answers null or a text starting with "*").
std::optional<std::string> Crypt(std::string_view phrase, std::string_view setting) {
  // libcrypt takes a C string and would stop at the first NUL, so "abc" followed by NUL and more
  // text would hash the same as "abc".
  if (phrase.find('\0') != std::string_view::npos) return std::nullopt;
  // The work area is large, hence the heap; the empty parentheses zero it, as crypt_rn expects on
  // first use.
  auto data = std::make_unique<crypt_data>();
  std::string p(phrase), s(setting);
  const char* out = crypt_rn(p.c_str(), s.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

// The key that the config reader takes for `key`: the exact one, else the
// last one that matches in another letter case.
Json::iterator FindKey(Json& object, std::string_view key) {
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return exact;
  auto found = object.end();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (KeyMatchesFold(it.key(), key)) found = it;
  }
  return found;
}

void EraseKey(Json& object, std::string_view key) {
  // Looks the key up again after each erase, since erasing invalidates iterators and another
  // spelling may now be the one that counts: with "totp_secret" gone, a leftover "TOTP_SECRET"
  // would be read in its place.
  for (auto it = FindKey(object, key); it != object.end(); it = FindKey(object, key)) {
    object.erase(it);
  }
}

void SetKey(Json& object, std::string_view key, Json value) {
  // Overwrites the member the reader would pick and keeps its spelling and place; a new member is
  // added only when no spelling matches.
  auto it = FindKey(object, key);
  if (it != object.end()) {
    *it = std::move(value);
  } else {
    object[std::string(key)] = std::move(value);
  }
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
  return stored.starts_with("$y$") || stored.starts_with("$2b$") || stored.starts_with("$6$");
}

bool VerifyPassword(std::string_view given, std::string_view stored) {
  if (!IsPasswordHash(stored)) return platform::SameSecret(given, stored);
  // A stored hash begins with its own method, cost and salt, so it serves as the setting: the
  // right password reproduces the whole text.
  auto computed = Crypt(given, stored);
  return computed && platform::SameSecret(*computed, stored);
}

bool IsUnreadableHash(std::string_view stored) {
  // Only whether libcrypt accepts the setting matters here; the phrase is a dummy, yet a full hash
  // is computed at the stored cost.
  return IsPasswordHash(stored) && !Crypt("", stored);
}

Result<std::string> HashPassword(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random input makes libcrypt take the salt from the kernel.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail("crypt_gensalt: " + ErrnoText(errno));
  }
  auto hash = Crypt(password, setting);
  if (!hash) return Fail("crypt: " + ErrnoText(errno));
  return *hash;
}

SecondFactor ParseSecondFactor(std::string_view config_text) {
  SecondFactor second;
  Json top = Json::parse(config_text.begin(), config_text.end(), nullptr, false);
  if (!top.is_object()) return second;
  auto secret = FindKey(top, kSecretKey);
  if (secret == top.end()) return second;
  second.Enabled = true;
  std::string key;
  // Ten bytes are 80 bits, or 16 base32 characters; 8 characters decode to 5 bytes and are
  // reported as damage.
  if (!secret->is_string() || !platform::Base32Decode(secret->get<std::string>(), key) ||
      key.size() < 10) {
    second.Damage = "totp_secret is not a base32 secret";
    return second;
  }
  second.Secret = secret->get<std::string>();
  auto recovery = FindKey(top, kRecoveryKey);
  if (recovery == top.end() || recovery->is_null()) return second;
  if (!recovery->is_array()) {
    second.Damage = "totp_recovery is not a list";
    return second;
  }
  for (const auto& hash : *recovery) {
    if (!hash.is_string()) {
      second.Damage = "totp_recovery holds a value that is not text";
      return second;
    }
    second.RecoveryHashes.push_back(hash.get<std::string>());
  }
  return second;
}

SecondFactor LoadSecondFactor(const platform::Paths& paths) {
  auto text = platform::ReadFile(paths.ConfigFile());
  if (text) return ParseSecondFactor(*text);
  // An unreadable file must not look like "no second factor", so the record is enabled and carries
  // the read error.
  SecondFactor second;
  second.Enabled = true;
  second.Damage = text.error().message;
  return second;
}

Status WriteAccessSettings(const platform::Paths& paths, std::string_view password,
                           const SecondFactor& second) {
  auto text = platform::ReadFile(paths.ConfigFile());
  if (!text) return Fail(text.error());
  Json top = Json::parse(text->begin(), text->end(), nullptr, false);
  if (top.is_discarded() || !top.is_object()) return Fail("config.json is not a JSON object");
  SetKey(top, "password", std::string(password));
  if (second.Enabled) {
    SetKey(top, kSecretKey, second.Secret);
    SetKey(top, kRecoveryKey, Json(second.RecoveryHashes));
  } else {
    EraseKey(top, kSecretKey);
    EraseKey(top, kRecoveryKey);
  }
  // Reached only after the current file was read and parsed, so an earlier failure leaves it
  // untouched. The mode is 0600 because the text holds the password value and the TOTP secret.
  return platform::WriteFileAtomic(paths.ConfigFile(), EncodeJson(top, true), 0600);
}

}  // namespace tunlark::database

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/store.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::database {

// The login password as config.json holds it: a crypt(3) hash when the text
// starts with "$y$" (yescrypt), "$2b$" (bcrypt) or "$6$" (SHA-512), and the
// password itself otherwise.
bool IsPasswordHash(std::string_view stored);

// True when `given` is the password that `stored` holds. A hash that libcrypt
// cannot read matches nothing.
bool VerifyPassword(std::string_view given, std::string_view stored);

// True when `stored` is meant as a hash but libcrypt cannot read it.
bool IsUnreadableHash(std::string_view stored);

// A yescrypt hash of `password` with a fresh random salt, as
// `mkpasswd -m yescrypt` writes it.
Result<std::string> HashPassword(std::string_view password);

// The second login factor, kept in config.json under optional keys: the
// TOTP secret (base32) and the SHA-256 of each unused recovery code.
struct SecondFactor {
  bool Enabled = false;  // "totp_secret" is present
  std::string Secret;
  std::vector<std::string> RecoveryHashes;
  // The keys are there but cannot be used: no code is then accepted.
  std::string Damage;
  bool operator==(const SecondFactor&) const = default;
};

// Reads the second factor from config.json's text. Absent keys mean no second
// factor; present but unusable ones give an Enabled record with Damage set.
SecondFactor ParseSecondFactor(std::string_view config_text);

// The second factor of config.json as it is on disk; a file that cannot be
// read gives a damaged one.
SecondFactor LoadSecondFactor(const platform::Paths& paths);

// Rewrites config.json in one step with a new password value and second
// factor, keeping every other member, its order and the file form: for a
// file the panel wrote, only these values differ. Without a second factor
// its keys are removed.
Status WriteAccessSettings(const platform::Paths& paths, std::string_view password,
                           const SecondFactor& second);

}  // namespace tunlark::database

/*
 * Keeps the login's credentials in memory in step with config.json, and checks passwords, one-time
 * codes and recovery codes against them. Changes go through Change, which writes the file first
 * and swaps the memory copy after; using up a recovery code takes the same path. Login tickets and
 * the one pending enrolment live in memory only and are checked against the time the caller passes
 * in. mutex_ guards all of this state, while change_mutex_ puts whole read-edit-write rounds in
 * sequence.
 */
#include "server/auth_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "database/store.h"
#include "platform/crypto.h"
#include "platform/totp.h"

namespace tunlark::server {
namespace {

// Bounds the memory that unfinished logins can take; IssueTicket makes room when it is reached.
constexpr size_t kMaxTickets = 1000;

int64_t UnixSeconds(Access::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

bool IsSixDigits(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Verifying a password is slow, so callers run this outside mutex_ and keep the answer in
// initial_in_use_.
bool ComputeInitialInUse(const std::string& password) {
  return database::VerifyPassword(database::InitialPassword(), password);
}

// Works byte by byte: a space becomes %20, and a two-byte UTF-8 letter becomes two escapes. The
// unsigned type matters, since isalnum is undefined for negative values.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The step, later than `after`, whose code for `secret` is `code`: the
// current or the previous one.
std::optional<int64_t> MatchTotp(std::string_view secret, std::string_view code,
                                 Access::Clock::time_point now, int64_t after) {
  std::string key;
  if (!IsSixDigits(code) || !platform::Base32Decode(secret, key) || key.empty()) {
    return std::nullopt;
  }
  const int64_t current = platform::TotpStep(UnixSeconds(now));
  // At second 95 the current step is 3, so the codes of steps 3 and 2 are tried. If `after` is 2,
  // only step 3 can match; if it is 3, nothing can until second 120.
  for (int64_t step : {current, current - 1}) {
    if (step > after && platform::SameSecret(platform::TotpCode(key, step), code)) return step;
  }
  return std::nullopt;
}

}  // namespace

// Replaces the credentials only: tickets, a pending enrolment and the last used step stay as they
// are.
void Access::Reset(Credentials credentials) {
  bool initial = ComputeInitialInUse(credentials.Password);
  platform::MutexLock lock(mutex_);
  credentials_ = std::move(credentials);
  initial_in_use_ = initial;
}

Credentials Access::Current() const {
  platform::MutexLock lock(mutex_);
  return credentials_;
}

bool Access::PasswordMatches(std::string_view given) const {
  // The hash is computed outside the lock: it takes a while on purpose.
  return database::VerifyPassword(given, Current().Password);
}

bool Access::InitialPasswordInUse() const {
  platform::MutexLock lock(mutex_);
  return initial_in_use_;
}

bool Access::SecondFactorOn() const {
  platform::MutexLock lock(mutex_);
  return credentials_.Second.Enabled;
}

Status Access::Change(const platform::Paths& paths,
                      const std::function<Status(Credentials&)>& edit) {
  // Held from the read to the swap; otherwise two changes could start from the same copy and the
  // later one would undo the earlier. Current() takes and releases mutex_ itself, so readers are
  // not blocked during the file write.
  platform::MutexLock change(change_mutex_);
  Credentials next = Current();
  if (auto edited = edit(next); !edited) return edited;
  if (auto written = database::WriteAccessSettings(paths, next.Password, next.Second); !written) {
    return written;
  }
  bool initial = ComputeInitialInUse(next.Password);
  platform::MutexLock lock(mutex_);
  credentials_ = std::move(next);
  initial_in_use_ = initial;
  return {};
}

CodeCheck Access::CheckCode(const platform::Paths& paths, std::string_view code,
                            Clock::time_point now) {
  std::string hash;
  {
    platform::MutexLock lock(mutex_);
    const auto& second = credentials_.Second;
    // Settings marked as damaged reject every code, recovery codes included.
    if (!second.Enabled || !second.Damage.empty()) return CodeCheck::kRejected;
    if (IsSixDigits(code)) {
      // Matching and moving last_step_ happen under one lock, so of two requests with the same
      // code only one gets through.
      auto step = MatchTotp(second.Secret, code, now, last_step_);
      if (!step) return CodeCheck::kRejected;
      last_step_ = *step;
      return CodeCheck::kAccepted;
    }
    // Anything but six digits is treated as a recovery code. This first look spares wrong codes a
    // rewrite of config.json. The lock must end with this block, because Change locks mutex_
    // again.
    hash = RecoveryHash(code);
    if (std::ranges::find(second.RecoveryHashes, hash) == second.RecoveryHashes.end()) {
      return CodeCheck::kRejected;
    }
  }
  // A recovery code counts only once its removal from config.json is saved.
  bool gone = false;
  auto changed = Change(paths, [&](Credentials& next) -> Status {
    auto& hashes = next.Second.RecoveryHashes;
    // Searched again, since another request may have used up the code after the lock was released.
    // `gone` tells that case, a rejection, from a failed write.
    auto it = std::ranges::find(hashes, hash);
    if (it == hashes.end()) {
      gone = true;
      return Fail("recovery code already used");
    }
    hashes.erase(it);
    return {};
  });
  if (changed) return CodeCheck::kAccepted;
  return gone ? CodeCheck::kRejected : CodeCheck::kNotSaved;
}

std::string Access::IssueTicket(std::string_view peer, Clock::time_point now) {
  std::string ticket = platform::Base64Url(platform::RandomBytes(32));
  platform::MutexLock lock(mutex_);
  std::erase_if(tickets_, [now](const auto& entry) { return entry.second.expiry <= now; });
  // Expired tickets were dropped first, so this removes a live one. All tickets have the same
  // lifetime, so the earliest expiry belongs to the one issued first.
  if (tickets_.size() >= kMaxTickets) {
    auto oldest = std::ranges::min_element(
        tickets_, [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
    tickets_.erase(oldest);
  }
  tickets_[ticket] = Ticket{std::string(peer), now + kTicketLifetime, 0};
  return ticket;
}

bool Access::TicketValid(std::string_view ticket, std::string_view peer, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  auto it = tickets_.find(std::string(ticket));
  if (it == tickets_.end()) return false;
  if (it->second.expiry <= now) {
    tickets_.erase(it);
    return false;
  }
  // A wrong address is refused but leaves the ticket in place, so its rightful holder can go on.
  return it->second.peer == peer;
}

void Access::TicketFailed(std::string_view ticket) {
  platform::MutexLock lock(mutex_);
  auto it = tickets_.find(std::string(ticket));
  // The count goes up before the comparison: the fifth failure brings it to 5 and removes the
  // ticket. An unknown ticket is ignored.
  if (it != tickets_.end() && ++it->second.failures >= kTicketAttempts) tickets_.erase(it);
}

void Access::EndTicket(std::string_view ticket) {
  platform::MutexLock lock(mutex_);
  tickets_.erase(std::string(ticket));
}

void Access::EndAllTickets() {
  platform::MutexLock lock(mutex_);
  tickets_.clear();
}

std::string Access::StartEnrolment(std::string_view session, Clock::time_point now) {
  std::string secret = platform::Base32Encode(platform::RandomBytes(20));
  platform::MutexLock lock(mutex_);
  // There is one slot for the whole panel: a new enrolment replaces a waiting one, even another
  // session's.
  enrolment_ = Enrolment{std::string(session), secret, now + kEnrolmentLifetime};
  return secret;
}

std::optional<std::string> Access::PendingSecret(std::string_view session, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  if (!enrolment_ || enrolment_->session != session || enrolment_->expiry <= now) {
    return std::nullopt;
  }
  return enrolment_->secret;
}

bool Access::ConfirmEnrolment(std::string_view session, std::string_view code,
                              Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  if (!enrolment_ || enrolment_->session != session || enrolment_->expiry <= now) return false;
  // Steps used with an earlier secret do not matter for a new one, so -1 lets both steps count.
  // Storing the match keeps this code from also passing CheckCode. The enrolment itself stays
  // until EndEnrolment, its expiry or a replacement.
  auto step = MatchTotp(enrolment_->secret, code, now, -1);
  if (!step) return false;
  last_step_ = *step;
  return true;
}

void Access::EndEnrolment() {
  platform::MutexLock lock(mutex_);
  enrolment_.reset();
}

std::vector<std::string> NewRecoveryCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < 10; ++i) {
    // Ten bytes are 80 bits, which make exactly 16 base32 characters at 5 bits each: four groups
    // of four, with no padding.
    std::string letters = platform::Base32Encode(platform::RandomBytes(10));
    std::ranges::transform(letters, letters.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    codes.push_back(fmt::format("{}-{}-{}-{}", letters.substr(0, 4), letters.substr(4, 4),
                                letters.substr(8, 4), letters.substr(12, 4)));
  }
  return codes;
}

std::string RecoveryHash(std::string_view code) {
  std::string normal;
  for (unsigned char c : code) {
    // "ABCD-efgh" and "abcd efgh" both become "abcdefgh" before hashing. Stored hashes depend on
    // this form, so changing it would make existing codes useless.
    if (std::isalnum(c)) normal += static_cast<char>(std::tolower(c));
  }
  return platform::Sha256Hex(normal);
}

std::string OtpAuthUri(std::string_view secret_base32, std::string_view account) {
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30",
                     PercentEncode("Korvid"), PercentEncode(account), secret_base32,
                     PercentEncode("Korvid"));
}

}  // namespace tunlark::server

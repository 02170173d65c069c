#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/password.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace tunlark::server {

// What the login checks: the password value of config.json and the second
// factor. Starts from config.json and changes only together with the file.
struct Credentials {
  std::string Password;  // a crypt(3) hash or the plain password
  database::SecondFactor Second;
};

// The outcome of a second-factor code.
enum class CodeCheck {
  kAccepted,
  kRejected,
  kNotSaved,  // a right recovery code whose use could not be written down
};

// The running login's secrets and the short-lived states of logging in and
// of enrolling a second factor. Has a lock of its own; changes of config.json
// are made one at a time.
class Access {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kTicketLifetime{300};
  static constexpr int kTicketAttempts = 5;
  static constexpr std::chrono::seconds kEnrolmentLifetime{600};

  // Sets the credentials as config.json holds them.
  void Reset(Credentials credentials);
  Credentials Current() const;

  bool PasswordMatches(std::string_view given) const;
  // True while the password is the compiled-in initial one.
  bool InitialPasswordInUse() const;
  bool SecondFactorOn() const;

  // Applies `edit` to a copy of the credentials, writes config.json with the
  // result and only then makes it the running one. Fails with the edit's or
  // the write's error, leaving everything as it was.
  Status Change(const platform::Paths& paths, const std::function<Status(Credentials&)>& edit);

  // A six-digit code of the current or the previous 30-second step, or an
  // unused recovery code (which is then used up in config.json). A step's
  // code is accepted at most once, and no older step after a newer one.
  CodeCheck CheckCode(const platform::Paths& paths, std::string_view code, Clock::time_point now);

  // The second step of a login: a ticket handed out after the right password,
  // valid for five minutes and five codes, from the address that got it.
  std::string IssueTicket(std::string_view peer, Clock::time_point now);
  bool TicketValid(std::string_view ticket, std::string_view peer, Clock::time_point now);
  // Counts a wrong code; the ticket ends after the fifth.
  void TicketFailed(std::string_view ticket);
  void EndTicket(std::string_view ticket);
  void EndAllTickets();

  // Enrolment: a new secret waits, for the session that asked, until one
  // valid code turns it on.
  std::string StartEnrolment(std::string_view session, Clock::time_point now);
  // The waiting secret (base32) of `session`, if any.
  std::optional<std::string> PendingSecret(std::string_view session, Clock::time_point now);
  // True when `code` fits the waiting secret; the step is then used up.
  bool ConfirmEnrolment(std::string_view session, std::string_view code, Clock::time_point now);
  void EndEnrolment();

 private:
  struct Ticket {
    std::string peer;
    Clock::time_point expiry;
    int failures = 0;
  };
  struct Enrolment {
    std::string session;
    std::string secret;  // base32
    Clock::time_point expiry;
  };
  mutable platform::Mutex mutex_;
  Credentials credentials_ TL_GUARDED_BY(mutex_);
  bool initial_in_use_ TL_GUARDED_BY(mutex_) = false;
  int64_t last_step_ TL_GUARDED_BY(mutex_) = -1;
  std::map<std::string, Ticket> tickets_ TL_GUARDED_BY(mutex_);
  std::optional<Enrolment> enrolment_ TL_GUARDED_BY(mutex_);
  // One rewrite of config.json at a time; taken before mutex_.
  platform::Mutex change_mutex_;
};

// Ten fresh recovery codes, "xxxx-xxxx-xxxx-xxxx" of 80 random bits each.
std::vector<std::string> NewRecoveryCodes();
// The stored form of a recovery code: SHA-256 of its letters and digits in
// lower case, so that blanks, dashes and letter case do not matter.
std::string RecoveryHash(std::string_view code);

// The otpauth:// address of a secret for authenticator apps.
std::string OtpAuthUri(std::string_view secret_base32, std::string_view account);

}  // namespace tunlark::server

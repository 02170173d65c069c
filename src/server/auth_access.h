#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "database/password.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::server {

// What the login checks: the password value of config.json and the second
// factor. Starts from config.json and changes only together with the file.
struct Credentials {
  std::string Password;  // a crypt(3) hash or the plain password
  database::SecondFactor Second;
};

// The running login's secrets. Has a lock of its own; changes of config.json
// are made one at a time.
class Access {
 public:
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

 private:
  mutable std::mutex mutex_;
  Credentials credentials_;      // guarded by mutex_
  bool initial_in_use_ = false;  // guarded by mutex_
  std::mutex change_mutex_;      // one rewrite of config.json at a time; taken before mutex_
};

}  // namespace tunlark::server

#include "server/auth_access.h"

#include "database/store.h"

namespace tunlark::server {
namespace {

bool ComputeInitialInUse(const std::string& password) {
  return database::VerifyPassword(database::InitialPassword(), password);
}

}  // namespace

void Access::Reset(Credentials credentials) {
  bool initial = ComputeInitialInUse(credentials.Password);
  std::lock_guard lock(mutex_);
  credentials_ = std::move(credentials);
  initial_in_use_ = initial;
}

Credentials Access::Current() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

bool Access::PasswordMatches(std::string_view given) const {
  // The hash is computed outside the lock: it takes a while on purpose.
  return database::VerifyPassword(given, Current().Password);
}

bool Access::InitialPasswordInUse() const {
  std::lock_guard lock(mutex_);
  return initial_in_use_;
}

bool Access::SecondFactorOn() const {
  std::lock_guard lock(mutex_);
  return credentials_.Second.Enabled;
}

Status Access::Change(const platform::Paths& paths,
                      const std::function<Status(Credentials&)>& edit) {
  std::lock_guard change(change_mutex_);
  Credentials next = Current();
  if (auto edited = edit(next); !edited) return edited;
  if (auto written = database::WriteAccessSettings(paths, next.Password, next.Second); !written) {
    return written;
  }
  bool initial = ComputeInitialInUse(next.Password);
  std::lock_guard lock(mutex_);
  credentials_ = std::move(next);
  initial_in_use_ = initial;
  return {};
}

}  // namespace tunlark::server

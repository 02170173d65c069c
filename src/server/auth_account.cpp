/*
 * Reports the login's state and changes its password. A change must pass the failed-login limit,
 * the current password and the checks on the new one before a hash is made and saved through
 * Access::Change. Other sessions are ended only after that save succeeds.
 */
#include <algorithm>

#include "database/json.h"
#include "server/auth_handlers.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

constexpr size_t kMinPasswordLength = 10;

// Characters, not bytes: a Cyrillic letter counts once.
size_t CharacterCount(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: a two-byte letter followed by
  // "a" is three bytes but counts as 2.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

std::string SessionOf(const Request& req) { return CookieValue(req, "auth").value_or(""); }

void StatusOk(Response& res) { JsonReply(res, database::Json{{"status", "ok"}}); }

}  // namespace

void HandleAccount(App& app, const Request&, Response& res) {
  JsonReply(res, database::Json{{"initial_password", app.access.InitialPasswordInUse()},
                                {"two_factor", app.access.SecondFactorOn()}});
}

void HandleChangePassword(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string current = FormValue(req, "current_password");
  std::string next = FormValue(req, "new_password");
  std::string again = FormValue(req, "new_password_confirm");
  // The limit is tested before the password, and its reply is the same as for a wrong one, so the
  // answer does not tell the two apart.
  if (!LoginAllowed(app, req)) return ErrorReply(res, 403, "Current password is wrong");
  if (!app.access.PasswordMatches(current)) {
    LoginFailed(app, req);
    return ErrorReply(res, 403, "Current password is wrong");
  }
  if (CharacterCount(next) < kMinPasswordLength) {
    return ErrorReply(res, 400, "New password must be at least 10 characters");
  }
  if (next != again) return ErrorReply(res, 400, "New passwords do not match");
  // C string functions such as crypt(3) stop at a NUL, so whatever follows it would not count.
  if (next.find('\0') != std::string::npos) {
    return ErrorReply(res, 400, "New password must not contain NUL characters");
  }
  auto hash = database::HashPassword(next);
  if (!hash) return ErrorReply(res, 500, "Failed to hash password: " + hash.error().message);
  // The hash is ready by now, so the edit only puts it in place and the slow hashing does not hold
  // up other changes. The second factor is carried over untouched.
  auto changed = app.access.Change(app.host.paths, [&](Credentials& credentials) -> Status {
    credentials.Password = *hash;
    return {};
  });
  if (!changed)
    return ErrorReply(res, 500, "Failed to save config.json: " + changed.error().message);
  app.sessions.RemoveAllBut(SessionOf(req));
  StatusOk(res);
}

}  // namespace tunlark::server

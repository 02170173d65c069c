/*
 * Answers the account routes: password change and the switching on and off of the second factor.
 * Credentials change through app.access.Change, whose failure is answered with a 500 before any
 * later step runs. Enrolment takes several requests: setup starts a pending secret for the
 * session, the QR route draws it, and enable confirms a code before the secret enters the
 * credentials. Attempts with a password or code ask LoginAllowed first and report a wrong one to
 * LoginFailed.
 */
#include <algorithm>

#include "database/json.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/qr.h"

namespace tunlark::server {
namespace {

constexpr size_t kMinPasswordLength = 10;

// Characters, not bytes: a Cyrillic letter counts once.
size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the top bits 10 and are skipped. A two-byte letter such as D0
    // B4 counts once: D0 gives C0, B4 gives 80.
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// Without the cookie the session is the empty string, not an error.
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
  const auto steady = app.host.Clock().Steady();
  // Same status and text as for a wrong password, so the reply does not show that the limit was
  // reached.
  if (!LoginAllowed(app, req, steady)) return ErrorReply(res, 403, "Current password is wrong");
  if (!app.access.PasswordMatches(current)) {
    LoginFailed(app, req, steady);
    return ErrorReply(res, 403, "Current password is wrong");
  }
  // Ten Cyrillic letters, 20 bytes, pass; nine, 18 bytes, do not.
  if (CharacterCount(next) < kMinPasswordLength) {
    return ErrorReply(res, 400, "New password must be at least 10 characters");
  }
  if (next != again) return ErrorReply(res, 400, "New passwords do not match");
  // A C string ends at its first NUL, so code that takes the password as one would see only the
  // part before it.
  if (next.find('\0') != std::string::npos) {
    return ErrorReply(res, 400, "New password must not contain NUL characters");
  }
  // Hashed before Change, so a failure here leaves the credentials as they were.
  auto hash = database::HashPassword(next);
  if (!hash) return ErrorReply(res, 500, "Failed to hash password: " + hash.error().message);
  auto changed = app.access.Change(app.host.paths, [&](Credentials& credentials) -> Status {
    credentials.Password = *hash;
    return {};
  });
  if (!changed)
    return ErrorReply(res, 500, "Failed to save config.json: " + changed.error().message);
  // Reached only once the new password is saved. Other sessions end, the caller's stays, and
  // logins waiting at the code step lose their tickets, which were earned with the old password.
  app.sessions.RemoveAllBut(SessionOf(req));
  app.access.EndAllTickets();
  StatusOk(res);
}

void HandleTotpSetup(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  if (app.access.SecondFactorOn()) return ErrorReply(res, 409, "Two-factor login is already on");
  std::string secret = app.access.StartEnrolment(SessionOf(req), app.host.Clock().Wall());
  JsonReply(res,
            database::Json{{"secret", secret}, {"uri", OtpAuthUri(secret, app.Username())}});
}

void HandleTotpQR(App& app, const Request& req, Response& res) {
  auto secret = app.access.PendingSecret(SessionOf(req), app.host.Clock().Wall());
  if (!secret) return ErrorReply(res, 404, "No enrolment in progress");
  auto png = QRCodePNG(OtpAuthUri(*secret, app.Username()), 256);
  if (!png) return ErrorReply(res, 500, "Failed to generate QR code");
  res.status = 200;
  // The picture contains the secret, so no cache may keep it.
  res.set_header("Cache-Control", "no-store");
  res.set_content(*png, "image/png");
}

void HandleTotpEnable(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string session = SessionOf(req);
  const auto wall = app.host.Clock().Wall();
  const auto steady = app.host.Clock().Steady();
  // Read before the confirmation, because this copy is what the credentials get below.
  auto secret = app.access.PendingSecret(session, wall);
  if (!secret) return ErrorReply(res, 404, "No enrolment in progress");
  if (!LoginAllowed(app, req, steady)) return ErrorReply(res, 403, "Invalid code");
  if (!app.access.ConfirmEnrolment(session, FormValue(req, "code"), wall)) {
    LoginFailed(app, req, steady);
    return ErrorReply(res, 403, "Invalid code");
  }
  auto codes = NewRecoveryCodes();
  auto changed = app.access.Change(app.host.paths, [&](Credentials& credentials) -> Status {
    // Tested again because setup looked at this in an earlier request, and another session may
    // have finished its enrolment since.
    if (credentials.Second.Enabled) return Fail("two-factor login is already on");
    credentials.Second = database::SecondFactor{};
    credentials.Second.Enabled = true;
    credentials.Second.Secret = *secret;
    // Only hashes are stored; the plain codes leave in the reply below.
    for (const auto& code : codes) credentials.Second.RecoveryHashes.push_back(RecoveryHash(code));
    return {};
  });
  if (!changed)
    return ErrorReply(res, 500, "Failed to save config.json: " + changed.error().message);
  // Comes after the save, so a failed save does not end the enrolment here.
  app.access.EndEnrolment();
  JsonReply(res, database::Json{{"recovery_codes", codes}});
}

void HandleTotpDisable(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  if (!app.access.SecondFactorOn()) return ErrorReply(res, 409, "Two-factor login is off");
  const auto steady = app.host.Clock().Steady();
  if (!LoginAllowed(app, req, steady)) return ErrorReply(res, 403, "Invalid code");
  // Takes the paths because accepting a code can involve a save. kNotSaved is therefore a 500 and
  // is not counted as a wrong code.
  switch (app.access.CheckCode(app.host.paths, FormValue(req, "code"), app.host.Clock().Wall())) {
    case CodeCheck::kRejected:
      LoginFailed(app, req, steady);
      return ErrorReply(res, 403, "Invalid code");
    case CodeCheck::kNotSaved:
      return ErrorReply(res, 500, "Failed to save config.json");
    case CodeCheck::kAccepted:
      break;
  }
  auto changed = app.access.Change(app.host.paths, [](Credentials& credentials) -> Status {
    // A fresh value clears the secret and the recovery hashes along with the switch.
    credentials.Second = database::SecondFactor{};
    return {};
  });
  if (!changed)
    return ErrorReply(res, 500, "Failed to save config.json: " + changed.error().message);
  StatusOk(res);
}

}  // namespace tunlark::server

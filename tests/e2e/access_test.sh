#!/bin/bash
# Access features against the real panel in the lab: the password changed
# from the panel, and hashes from mkpasswd.
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
panel_start || exit 1

BASE="http://127.0.0.1:$PANEL_PORT"
config() { srv cat /opt/tunlark/config.json; }
# A request with its own cookie jar: another browser.
other() { srv curl -s -o /dev/null -w '%{http_code}' -b "$LAB/other" -c "$LAB/other" "$@"; }

# --- a new panel: the six-line file and the warning ---
DEFAULT=$(config)
assert_eq $'{\n  "port": "8080",\n  "address": "0.0.0.0",\n  "username": "admin",\n  "password": "qoltz"\n}' \
  "$DEFAULT" "a new config.json is the six-line form"
api_login admin qoltz || echo "login failed" >&2
api GET /api/account
assert_eq '{"initial_password":true,"two_factor":false}' "$BODY" "the initial password is reported"
other -X POST "$BASE/login" -d username=admin -d password=qoltz >/dev/null
assert_eq 200 "$(other "$BASE/api/servers")" "a second browser is logged in"

# --- changing the password ---
api POST /api/password/change -F current_password=wrong -F new_password=long-enough-1 \
  -F new_password_confirm=long-enough-1
assert_eq "403 Current password is wrong" "$STATUS $BODY" "a wrong current password is refused"
api POST /api/password/change -F current_password=qoltz -F new_password=short -F new_password_confirm=short
assert_eq 400 "$STATUS" "a short password is refused"
api POST /api/password/change -F current_password=qoltz -F "new_password=Новый пароль 1" \
  -F "new_password_confirm=Новый пароль 1"
assert_eq '200 {"status":"ok"}' "$STATUS $BODY" "the password is changed"
HASH=$(panel_password)
assert_contains "$HASH" '$y$' "config.json holds a yescrypt hash"
assert_eq "${DEFAULT/\"qoltz\"/\"$HASH\"}" "$(config)" "only the password value differs"
assert_eq 401 "$(other "$BASE/api/servers")" "the other browser's session is ended"
api GET /api/servers
assert_eq 200 "$STATUS" "the changing browser stays logged in"
api GET /api/account
assert_eq '{"initial_password":false,"two_factor":false}' "$BODY" "the warning is gone"
api_login admin qoltz
assert_eq "/login?error=1" "$(header Location)" "the old password is refused"
api_login admin "Новый пароль 1"
assert_eq "/" "$(header Location)" "the new password logs in"
panel_stop
panel_start || exit 1
api_login admin "Новый пароль 1"
assert_eq "/" "$(header Location)" "the new password logs in after a restart"

# --- hashes that mkpasswd writes ---
for method in yescrypt sha-512 bcrypt; do
  h=$(mkpasswd -m "$method" "from-mkpasswd-$method")
  srv sh -c "jq --arg h '$h' '.password = \$h' /opt/tunlark/config.json >/opt/tunlark/c && mv /opt/tunlark/c /opt/tunlark/config.json"
  panel_stop
  panel_start || exit 1
  api_login admin "from-mkpasswd-$method"
  assert_eq "/" "$(header Location)" "a $method hash from mkpasswd logs in"
done
srv sh -c "jq --arg h '$HASH' '.password = \$h' /opt/tunlark/config.json >/opt/tunlark/c && mv /opt/tunlark/c /opt/tunlark/config.json"
panel_stop
panel_start || exit 1
api_login admin "Новый пароль 1"
assert_eq "/" "$(header Location)" "the panel's own hash logs in again"

lab_finish

#!/bin/bash
# Access features against the real panel in the lab: the password changed
# from the panel (and hashes from mkpasswd), a TOTP second factor enrolled and
# used with codes from oathtool, an API token for scripts, and a one-time
# share link whose configuration brings a real WireGuard device up once (link
# scanners' HEAD requests leave it unused), a read-only token, and logins
# posted from another site, which are refused and not counted.
#
#   [ srv: panel :8080, wg0 10.67.0.1 ] <--wg-- [ cli: device from the share link ]
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
panel_start || exit 1

BASE="http://127.0.0.1:$PANEL_PORT"
config() { srv cat /opt/tunlark/config.json; }
totp() { oathtool --totp -b "$SECRET" "$@"; }
# A request with its own cookie jar: another browser.
other() { srv curl -s -o /dev/null -w '%{http_code}' -b "$LAB/other" -c "$LAB/other" "$@"; }

# --- a new panel: the six-line file and the warning ---
DEFAULT=$(config)
assert_eq $'{\n  "port": "8080",\n  "address": "0.0.0.0",\n  "username": "admin",\n  "password": "qoltz"\n}' \
  "$DEFAULT" "a new config.json is the six-line form"
panel_login admin qoltz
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
panel_session admin "Новый пароль 1" || exit 1
BEFORE_2FA=$(config)

# --- enrolling a second factor ---
api POST /api/totp/setup
SECRET=$(jq -r .secret <<<"$BODY")
assert_contains "$(jq -r .uri <<<"$BODY")" "otpauth://totp/Korvid:admin?secret=$SECRET" "the otpauth address"
api GET /api/totp/qr 2>/dev/null
assert_eq "200 image/png" "$STATUS $(header Content-Type)" "the secret as a QR image"
assert_eq "otpauth://totp/Korvid:admin?secret=$SECRET&issuer=Korvid&algorithm=SHA1&digits=6&period=30" \
  "$(zbarimg --raw -q "$BODY_FILE" 2>/dev/null)" \
  "the QR image holds the otpauth address"
api POST /api/totp/enable -F code=000000
assert_eq 403 "$STATUS" "a wrong enrolment code is refused"
assert_eq "$BEFORE_2FA" "$(config)" "config.json is unchanged until a valid code"
# The previous step's code: the current one is left for the login below.
api POST /api/totp/enable -F code="$(totp --now "@$(($(date +%s) - 30))")"
assert_eq 200 "$STATUS" "a valid code turns the second factor on"
mapfile -t RECOVERY < <(jq -r '.recovery_codes[]' <<<"$BODY")
assert_eq 10 "${#RECOVERY[@]}" "ten recovery codes"
assert_eq "$SECRET" "$(config | jq -r .totp_secret)" "config.json holds the secret"
assert_eq 10 "$(config | jq '.totp_recovery | length')" "and ten recovery hashes"
assert_not_contains "$(config)" "${RECOVERY[0]}" "but no recovery code itself"

# --- logging in with the second factor ---
code_login() { # PASSWORD CODE: sets STATUS and the Location of the code step
  api_login admin "$1"
  STEP=$(header Location)
  api POST /login/code --data-urlencode "code=$2"
}
code_login "Новый пароль 1" 000000
assert_eq "/login/code /login/code?error=1" "$STEP $(header Location)" "a wrong code is refused"
assert_true "no session after the password alone" bash -c "! grep -q 'auth' '$LAB/cookies'"
CODE=$(totp)
code_login "Новый пароль 1" "$CODE"
assert_eq "/" "$(header Location)" "an oathtool code logs in"
api GET /api/servers
assert_eq 200 "$STATUS" "the session works"
code_login "Новый пароль 1" "$CODE"
assert_eq "/login/code?error=1" "$(header Location)" "the same code is refused a second time"
code_login "Новый пароль 1" "${RECOVERY[1]}"
assert_eq "/" "$(header Location)" "a recovery code logs in"
assert_eq 9 "$(config | jq '.totp_recovery | length')" "the recovery code is used up in config.json"
code_login "Новый пароль 1" "${RECOVERY[1]}"
assert_eq "/login/code?error=1" "$(header Location)" "a recovery code works once"
code_login "wrong" "$(totp)"
assert_eq "/login?error=1" "$STEP" "a wrong password never reaches the code step"
code_login "Новый пароль 1" "${RECOVERY[2]}"
api POST /api/totp/disable -H 'Origin: http://192.0.2.2:8080' -F code="${RECOVERY[3]}"
assert_eq "403 Forbidden" "$STATUS $BODY" "a page of another origin cannot turn the second factor off"
api POST /api/totp/disable -F code=000000
assert_eq 403 "$STATUS" "disabling needs a valid code"
api POST /api/totp/disable -F code="${RECOVERY[3]}"
assert_eq 200 "$STATUS" "the second factor is turned off"
assert_eq "$BEFORE_2FA" "$(config)" "config.json is back to its six lines"

# --- an API token for a script ---
api POST /api/server/create -F name=office -F address=10.67.0.1 -F port=51821 -F dns=8.8.8.8
SID=$(jq -r .id <<<"$BODY")
api POST /api/client/create -F server_id="$SID" -F "name=Phone"
CID=$(jq -r .id <<<"$BODY")
api POST /api/tokens/create -F name=monitoring
TOKEN=$(jq -r .token <<<"$BODY")
bearer() { srv curl -s -o "$LAB/tbody" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$@"; }
assert_eq 200 "$(bearer "$BASE/api/clients")" "a script lists the clients with the token"
assert_eq "Phone" "$(jq -r '.[0].name' "$LAB/tbody")" "and sees the client"
assert_eq 200 "$(bearer -X POST -H 'Origin: http://evil.example' "$BASE/api/client/update" \
  -F id="$CID" -F name=Phone)" "a token needs no origin of the panel"
assert_eq 200 "$(bearer "$BASE/metrics")" "a monitoring system reads the metrics with the token"
assert_eq 303 "$(bearer "$BASE/")" "the token does not open the panel page"
assert_eq 401 "$(bearer "$BASE/api/tokens")" "nor the token management"
assert_eq 401 "$(bearer -X POST "$BASE/api/password/change")" "nor the password change"
api GET /api/tokens
assert_eq "monitoring false" "$(jq -r '.[0] | "\(.name) \(.last_used_at == null)"' <<<"$BODY")" \
  "the token's last use is recorded"
assert_not_contains "$BODY$(srv sqlite3 /opt/tunlark/tunlark.db .dump)" "$TOKEN" "the token itself is stored nowhere"
api POST /api/tokens/revoke -F id="$(jq -r '.[0].id' <<<"$BODY")"
assert_eq 401 "$(bearer "$BASE/api/clients")" "a revoked token is refused"

# --- a read-only token: GET and HEAD, and no private key anywhere ---
api POST /api/tokens/create -F name=grafana -F kind=read
assert_eq "200 read" "$STATUS $(jq -r .kind <<<"$BODY")" "a read-only token is made"
TOKEN=$(jq -r .token <<<"$BODY")
for path in /api/servers /api/clients /api/stats; do
  assert_eq 200 "$(bearer "$BASE$path")" "the read-only token reads $path"
  assert_eq "false true" "$(jq -r '[any(.[]; has("private_key")), all(.[]; has("public_key"))] | join(" ")' \
    "$LAB/tbody")" "$path without private keys"
done
assert_eq 200 "$(bearer "$BASE/metrics")" "and the metrics"
for path in "/api/client/download?id=$CID" "/api/client/qr?id=$CID"; do
  assert_eq "403 Token is read-only" "$(bearer "$BASE$path") $(cat "$LAB/tbody")" \
    "no configuration for it: ${path%%\?*}"
done
assert_eq "403 Token is read-only" "$(bearer -X POST "$BASE/api/client/update" -F id="$CID" \
  -F name=Renamed) $(cat "$LAB/tbody")" "the read-only token changes nothing"
api GET /api/clients
assert_eq "Phone true" "$(jq -r '.[0] | "\(.name) \(has("private_key"))"' <<<"$BODY")" \
  "the session still sees the client as it was, with its key"
api GET /api/tokens
assert_eq "grafana read" "$(jq -r '.[-1] | "\(.name) \(.kind)"' <<<"$BODY")" "the list names the kind"

# --- logins posted by another site's page neither log in nor count ---
for i in 1 2 3 4 5 6; do
  api POST /login -H 'Origin: http://evil.example' --data-urlencode username=admin \
    --data-urlencode password=wrong
  assert_eq "403 Forbidden" "$STATUS $BODY" "cross-site login $i is refused"
done
api POST /login -H 'Sec-Fetch-Site: cross-site' --data-urlencode username=admin \
  --data-urlencode "password=Новый пароль 1"
assert_eq 403 "$STATUS" "even with the right password"
api POST /login/code -H 'Referer: http://evil.example/' --data-urlencode code=000000
assert_eq 403 "$STATUS" "and the code step alike"
api_login admin "Новый пароль 1"
assert_eq "/" "$(header Location)" "the admin's own address is not locked out"
assert_not_contains "$(cat "$PANEL_LOG")" "🔒" "no block was logged"

api POST /api/password/change -H 'Origin: http://evil.example' -F current_password=x \
  -F new_password=long-enough-1 -F new_password_confirm=long-enough-1
assert_eq "403 Forbidden" "$STATUS $BODY" "a page of another origin cannot change the password"

# --- a one-time share link ---
api POST /api/client/share -F id="$CID"
URL=$(jq -r .url <<<"$BODY")
anon() { srv curl -s -o "$LAB/sbody" -w '%{http_code}' "$BASE$1"; }
assert_eq 200 "$(anon "$URL")" "the share page opens without a login"
assert_eq 200 "$(anon "$URL")" "looking at the page does not use the link"
head_of() { srv curl -s -I -o /dev/null -w '%{http_code}' "$BASE$1"; }
for i in 1 2 3; do
  assert_eq 200 "$(head_of "$URL/config")" "HEAD $i of the configuration answers as a GET would"
done
assert_eq 200 "$(head_of "$URL/qr")" "so does HEAD of the QR image"
assert_eq 200 "$(anon "$URL/config")" "the configuration downloads"
cp "$LAB/sbody" "$LAB/shared.conf"
assert_eq 410 "$(anon "$URL/config")" "a second download is refused"
assert_contains "$(cat "$LAB/sbody")" "Ссылка больше не действует" "with the short page"
assert_eq 410 "$(anon "$URL/qr")" "and so is the QR image"
assert_eq 410 "$(anon "$URL")" "and the page"
cli sh -c "umask 077; grep -v '^DNS = ' '$LAB/shared.conf' >/etc/wireguard/wgs.conf"
assert_true "the shared configuration brings the device up" cli wg-quick up wgs
assert_true "the device reaches the server through it" wait_for 20 cli ping -c1 -W1 10.67.0.1
cli wg-quick down wgs >/dev/null 2>&1

api POST /api/client/share -F id="$CID"
URL=$(jq -r .url <<<"$BODY")
api POST /api/client/toggle -F id="$CID"
api POST /api/client/toggle -F id="$CID"
assert_eq 410 "$(anon "$URL/config")" "switching the client off voids its link"
api POST /api/client/share -F id="$CID"
URL=$(jq -r .url <<<"$BODY")
api POST /api/server/delete -F id="$SID"
assert_eq 410 "$(anon "$URL")" "deleting its server voids the link"

# --- wrong codes count toward the login limit (last: the address stays blocked) ---
api POST /api/totp/setup
SECRET=$(jq -r .secret <<<"$BODY")
api POST /api/totp/enable -F code="$(totp --now "@$(($(date +%s) - 30))")"
for i in 1 2 3 4 5; do code_login "Новый пароль 1" 000000; done
code_login "Новый пароль 1" "$(totp)"
assert_eq "/login?error=1" "$STEP" "after five wrong codes the address is blocked"
assert_contains "$(cat "$PANEL_LOG")" "🔒 Вход с адреса 127.0.0.1 заблокирован" "the block is logged"

lab_finish

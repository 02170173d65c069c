#!/bin/bash
# Notifications and the audit log against local receivers: an HTTPS webhook
# with a self-signed certificate that config.json trusts gets one signed
# "connected" and one "disconnected" for a device that comes and goes, the
# quota warnings and a blocked login; a stand-in for the Telegram Bot API
# gets its messages; receivers that are slow or down hold up no request and
# no statistics pass; the audit log names the session and the token with
# their addresses and no secret; a backup and restore carry both.
#
# The staleness of a connection is cut to 20 s with the test-only
# environment variable TUNLARK_TEST_PRESENCE_STALE_SECONDS.
#
#   [ srv: panel, receivers on 127.0.0.1 ] -- [ ext ] -- [ cli: tlc0 -> wg0 ]
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
export TUNLARK_TEST_PRESENCE_STALE_SECONDS=20
here=$(cd "$(dirname "$0")" && pwd)

json() { jq -r "$1" <<<"$BODY"; }
hooks() { cat "$LAB/hooks.jsonl" 2>/dev/null; }
# Events of the webhook receiver, one kind a line.
hook_events() { hooks | jq -r 'select(.path == "/hook") | .body | fromjson | .event'; }
hook_count() { hook_events | grep -cx "$1"; }
has_hook() { [ "$(hook_count "$1")" -ge 1 ]; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$LAB/key.pem" -out "$LAB/cert.pem" \
  >/dev/null 2>&1 || { echo "openssl failed"; exit 1; }
srv python3 "$here/notify_receiver.py" --port 8443 --log "$LAB/hooks.jsonl" \
  --cert "$LAB/cert.pem" --key "$LAB/key.pem" >"$LAB/receiver.log" 2>&1 &
srv python3 "$here/notify_receiver.py" --port 8444 --log "$LAB/slow.jsonl" --delay 30 \
  >"$LAB/slow.log" 2>&1 &
wait_for 10 srv curl -sk -o /dev/null -X POST https://127.0.0.1:8443/ready || exit 1

# The log of a start without the date and time of its lines.
start_lines() { sed 's|^[0-9/]* [0-9:]* ||' "$PANEL_LOG"; }
panel_start || exit 1
panel_stop
: >"$PANEL_LOG"
panel_start || exit 1
log_plain=$(start_lines)
panel_stop
srv sh -c "jq '. + {notify_ca_file: \"$LAB/cert.pem\", telegram_api_url: \"https://127.0.0.1:8443/tg\"}' \
  /opt/tunlark/config.json >/opt/tunlark/c && cat /opt/tunlark/c >/opt/tunlark/config.json && rm /opt/tunlark/c"
: >"$PANEL_LOG"
panel_start || exit 1
assert_eq "$log_plain" "$(start_lines)" "the start logs the same lines with the optional keys and no channel"
panel_login || exit 1

api POST /api/server/create -d name=Office -d address=10.67.0.1/24 -d port=51820 -d dns=
office=$(json .id)
api POST /api/client/create -d "server_id=$office" -d name=phone -d comment=
phone=$(json .id)

api GET /metrics
assert_not_contains "$BODY" "tunlark_notifications_total" "no notification figures before a channel"

# --- channels ---
api POST /api/notify/channel/create -d kind=webhook -d name=hook -d url=https://127.0.0.1:8443/hook
assert_eq 200 "$STATUS" "webhook channel created"
secret=$(json .secret)
hook_id=$(json .id)
assert_eq 43 "${#secret}" "its signing secret is shown once"
bot_token="123456:TESTTOKENtesttokenTESTTOKEN"
api POST /api/notify/channel/create -d kind=telegram -d name=bot -d chat_id=4242 \
  -d "bot_token=$bot_token" -d events=login_blocked,restore
assert_eq 200 "$STATUS" "telegram channel created"
bot_id=$(json .id)
api POST /api/notify/channel/create -d kind=webhook -d name=slow -d url=http://127.0.0.1:8444/slow
assert_eq 200 "$STATUS" "slow channel created"
api POST /api/notify/channel/create -d kind=webhook -d name=down -d url=http://127.0.0.1:8445/down
assert_eq 200 "$STATUS" "channel to a receiver that is down created"
api GET /api/notify/channels
channels=$BODY
assert_eq "hook bot slow down" "$(json '[.channels[].name] | join(" ")')" "the channels are listed"
assert_not_contains "$channels" "$secret" "the list holds no signing secret"
assert_not_contains "$channels" "TESTTOKEN" "the list holds no bot token"

api POST /api/notify/channel/test -d "id=$hook_id"
assert_eq 200 "$STATUS" "a test is queued"
assert_true "the receiver gets the test" wait_for 10 has_hook test
api POST /api/notify/channel/test -d "id=$bot_id"
assert_true "the Telegram stand-in gets the test" \
  wait_for 10 sh -c "grep -q '/tg/bot$bot_token/sendMessage' '$LAB/hooks.jsonl'"
tg=$(grep "/tg/bot" "$LAB/hooks.jsonl" | head -n1 | jq -r '.body | fromjson | "\(.chat_id) \(.text)"')
assert_contains "$tg" "4242 🔔 Проверка уведомлений" "the Telegram message names the chat and speaks Russian"

# --- a device comes and goes ---
# The first statistics pass notes who is connected at the start, silently:
# the device comes after it.
passes() {
  api GET /metrics
  [ "$(sed -n 's/^tunlark_stats_passes_total //p' <<<"$BODY")" -ge 1 ]
}
assert_true "a statistics pass has run" wait_for 15 passes
api GET "/api/client/download?id=$phone"
sed '/^DNS/d; /^\[Peer\]/a PersistentKeepalive = 5' "$BODY_FILE" |
  cli sh -c 'umask 077; cat >/etc/wireguard/tlc0.conf'
cli wg-quick up tlc0 >"$LAB/cli-up.log" 2>&1 || { cat "$LAB/cli-up.log"; exit 1; }
assert_true "the tunnel carries a ping" wait_for 15 cli ping -c1 -W1 10.67.0.1
assert_true "the receiver hears that the device connected" wait_for 30 has_hook connected
cli ping -q -c 20 -i 0.05 -s 1200 -W 1 10.67.0.1 >/dev/null
# Kept alive for longer than the staleness: no disconnection.
sleep 30
assert_eq 0 "$(hook_count disconnected)" "a device that keeps talking stays connected"

# Receivers that are slow or down hold up nothing.
start=$(date +%s%N)
api POST /api/client/update -d "id=$phone" -d name=phone -d comment=busy
took=$((($(date +%s%N) - start) / 1000000))
assert_eq 200 "$STATUS" "an action while receivers hang"
assert_true "it takes its usual time (${took} ms)" test "$took" -lt 2000
api GET /metrics
pass=$(sed -n 's/^tunlark_stats_pass_duration_seconds //p' <<<"$BODY")
assert_true "a statistics pass takes its usual time ($pass s)" awk "BEGIN{exit !($pass < 1)}"

cli wg-quick down tlc0 >/dev/null 2>&1
assert_true "the receiver hears that the device went away" wait_for 60 has_hook disconnected
sleep 6
assert_eq "1 1" "$(hook_count connected) $(hook_count disconnected)" "exactly one connected and one disconnected"

# --- quota warnings (a quota counts from when it is set) ---
api POST /api/client/limits/update -F client_id="$phone" -F quota_bytes=400000
assert_eq 200 "$STATUS" "quota set"
cli wg-quick up tlc0 >/dev/null 2>&1
# Bursts of about 50 kB until each warning comes.
burst_until() {
  local i
  for i in $(seq 1 14); do
    has_hook "$1" && return 0
    cli ping -q -c 20 -i 0.02 -s 1200 -W 1 10.67.0.1 >/dev/null 2>&1
    wait_for 7 has_hook "$1" && return 0
  done
  return 1
}
assert_true "the receiver hears of 80 %" burst_until quota_80
assert_eq 0 "$(hook_count quota_100)" "not yet of 100 %"
assert_true "the receiver hears of 100 %" burst_until quota_100
sleep 6
assert_eq "1 1" "$(hook_count quota_80) $(hook_count quota_100)" "each warning once"
cli wg-quick down tlc0 >/dev/null 2>&1

# --- a blocked login (from a proxied address, so the test's own stays open) ---
for _ in 1 2 3 4 5; do
  srv curl -s -o /dev/null -H "X-Forwarded-For: 203.0.113.5" -d username=admin -d password=wrong \
    "http://127.0.0.1:$PANEL_PORT/login"
done
assert_true "the receiver hears of the blocked address" wait_for 10 has_hook login_blocked
blocked=$(hooks | jq -r 'select(.path == "/hook") | .body | fromjson | select(.event == "login_blocked") | .details.address')
assert_eq 203.0.113.5 "$blocked" "it names the address"
bot_texts() { hooks | jq -r 'select(.path | startswith("/tg/")) | .body | fromjson | .text'; }
bot_heard_block() { bot_texts | grep -q '🔒 Вход с адреса заблокирован'; }
assert_true "the bot hears of it too" wait_for 10 bot_heard_block

# --- the audit log ---
api POST /api/tokens/create -d name=monitoring
token=$(json .token)
STATUS=$(srv curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  -H "X-Forwarded-For: 203.0.113.77" -d "id=$office" "http://127.0.0.1:$PANEL_PORT/api/server/isolation" -d isolated=true)
assert_eq 200 "$STATUS" "the token changes a server"
api GET /api/audit
audit=$BODY
assert_eq "monitoring token 203.0.113.77 server Office 200" \
  "$(json '.[0] | "\(.actor) \(.actor_kind) \(.address) \(.object_kind) \(.object_name) \(.status)"')" \
  "the token's action is recorded with its address and object"
assert_eq "admin session 127.0.0.1 /api/client/create phone" \
  "$(json "[.[] | select(.route == \"/api/client/create\")][0] | \"\(.actor) \(.actor_kind) \(.address) \(.route) \(.object_name)\"")" \
  "the session's action is recorded with its address and object"
api GET "/api/audit?object=$phone"
assert_eq "$phone" "$(json '[.[].object_id] | unique | join(",")')" "the log filters by object"
password=$(panel_password)
# The leak check of the whole run looks for these in every output kept.
[ -n "${TUNLARK_E2E_ARTIFACTS:-}" ] && printf '%s\n' "$secret" "$bot_token" "$token" >>"$LAB/secrets"
for hidden in "$secret" "$bot_token" "$token" "$password"; do
  assert_not_contains "$audit" "$hidden" "no secret in the audit log (${hidden:0:4}…)"
  assert_not_contains "$(cat "$PANEL_LOG")" "$hidden" "no secret in the log (${hidden:0:4}…)"
done

api GET /metrics
assert_contains "$BODY" 'tunlark_notifications_total{kind="webhook",outcome="sent"}' "/metrics counts notifications"
assert_contains "$BODY" 'tunlark_notifications_total{kind="telegram",outcome="sent"}' "/metrics counts Telegram messages"

# --- backup and restore carry channels and the log ---
api GET /api/backup
cp "$BODY_FILE" "$LAB/backup.json"
entries=$(srv sqlite3 /opt/tunlark/tunlark.db 'SELECT count(*) FROM audit_log')
api POST /api/notify/channel/delete -d "id=$hook_id"
assert_eq 200 "$STATUS" "a channel deleted"
api POST /api/restore -F "backup=@$LAB/backup.json"
assert_eq 200 "$STATUS" "the backup is restored"
panel_login || exit 1
api GET /api/notify/channels
assert_eq "hook bot slow down" "$(json '[.channels[].name] | join(" ")')" "the channels are back"
restored=$(srv sqlite3 /opt/tunlark/tunlark.db 'SELECT count(*) FROM audit_log')
assert_true "the log is back with the restore recorded ($entries, $restored)" test "$restored" -gt "$entries"
assert_true "the receiver hears of the restore" wait_for 10 has_hook restore
two_tests() { [ "$(hook_count test)" -ge 2 ]; }
api POST /api/notify/channel/test -d "id=$hook_id"
assert_true "the restored channel sends again" wait_for 10 two_tests

# Every webhook body is signed with the channel's secret.
bad=$(SECRET=$secret python3 -c '
import hashlib, hmac, json, os, sys
bad = 0
for line in open(sys.argv[1]):
    hook = json.loads(line)
    if hook["path"] != "/hook":
        continue
    want = "sha256=" + hmac.new(os.environ["SECRET"].encode(), hook["body"].encode(), hashlib.sha256).hexdigest()
    bad += hook["headers"].get("X-Tunlark-Signature") != want
print(bad)' "$LAB/hooks.jsonl")
assert_eq 0 "$bad" "every webhook body carries its HMAC-SHA256 signature"


lab_finish

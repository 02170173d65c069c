#!/bin/bash
# A client's life ends by itself and a panel moves to a new host: a data
# quota that the device uses up, and an expiry that passes, take its tunnel
# and its port forward away within a statistics pass and keep it off; a backup taken before restores on a
# wiped host with the untouched device's tunnel and forward working again;
# invalid backups change nothing.
source "$(dirname "$0")/lib.sh"
lab_session || exit 1

PY=/usr/bin/python3
FWD_PORT=8089

api POST /api/server/create -F name=office -F address=10.67.0.1 -F port=51820 -F dns=
SID=$(jq -r .id <<<"$BODY")
api POST /api/client/create -F server_id="$SID" -F name=phone
CID=$(jq -r .id <<<"$BODY")
PUB=$(jq -r .public_key <<<"$BODY")
api GET "/api/client/download?id=$CID"
cli sh -c "umask 077; cat >/etc/wireguard/wgc.conf" <"$BODY_FILE"
assert_true "the device comes up" cli wg-quick up wgc
assert_true "the device pings the server" wait_for 20 cli ping -c1 -W1 10.67.0.1

mkdir -p "$LAB/www" && echo "hello from the device" >"$LAB/www/marker"
cli "$PY" -m http.server "$FWD_PORT" --bind 0.0.0.0 --directory "$LAB/www" >/dev/null 2>&1 &
wait_for 5 cli sh -c "ss -ltn | grep -q :$FWD_PORT"
api POST /api/client/portforward/add -F client_id="$CID" -F port=$FWD_PORT -F protocol=tcp
reach() {
  cli ping -c1 -W1 10.67.0.1 >/dev/null 2>&1
  ext curl -s --max-time 2 "http://192.0.2.1:$FWD_PORT/marker" | grep -q "hello from the device"
}
unreachable() { ! ext curl -s --max-time 2 "http://192.0.2.1:$FWD_PORT/marker" | grep -q hello; }
assert_true "the forward reaches the device" wait_for 20 reach

# --- a backup while all is well ---
api GET /api/backup
assert_eq 200 "$STATUS" "backup taken"
cp "$BODY_FILE" "$LAB/backup.json"
assert_eq "tunlark-backup 1" "$(jq -r '"\(.format) \(.version)"' "$LAB/backup.json")" "backup manifest"

# --- a data quota that the device uses up ---
client_off() {
  api GET /api/clients
  [ "$(jq -r '.[0].enabled' <<<"$BODY")" = false ]
}
api GET /api/traffic/totals
used=$(jq -r --arg id "$CID" '.[] | select(.client_id == $id) | .total_rx + .total_tx' <<<"$BODY")
api POST /api/client/limits/update -F client_id="$CID" -F quota_bytes=$((${used:-0} + 3000))
assert_eq 200 "$STATUS" "quota set"
cli ping -c 8 -i 0.2 -s 1000 -W1 10.67.0.1 >/dev/null 2>&1
assert_true "the client is switched off once its quota is used up" wait_for 20 client_off
assert_contains "$(cat "$PANEL_LOG")" "📦 Клиент phone отключён: исчерпан лимит трафика" "the log names the client"
api POST /api/client/toggle -F id="$CID"
assert_eq "400 Client has used up its data quota: raise the quota or wait for the next period" \
  "$STATUS $BODY" "switching it on is refused"
api POST /api/client/limits/update -F client_id="$CID" -F quota_bytes=
api POST /api/client/toggle -F id="$CID"
assert_eq "200 true" "$STATUS $(jq -r .enabled <<<"$BODY")" "without the quota it is switched on again"
assert_true "the forward reaches the device again" wait_for 40 reach

# --- an expiry a few seconds ahead passes ---
expiry=$(date -u -d '+3 seconds' +%Y-%m-%dT%H:%M:%SZ)
api POST /api/client/limits/update -F client_id="$CID" -F expires_at="$expiry"
assert_eq "200 $expiry" "$STATUS $(jq -r .expires_at <<<"$BODY")" "expiry set"
assert_true "the client is switched off within a statistics pass" wait_for 15 client_off
assert_contains "$(cat "$PANEL_LOG")" "⏰ Клиент phone отключён: истёк срок действия" "the log names the client"
assert_not_contains "$(srv wg show wg0 peers)" "$PUB" "the live peer is gone"
assert_not_contains "$(srv iptables -t nat -S PREROUTING)" "--dport $FWD_PORT" "the forward's rule is gone"
assert_true "the device no longer reaches through the forward" unreachable
api POST /api/client/toggle -F id="$CID"
assert_eq "400 Client has expired: clear its expiry or move it into the future first" "$STATUS $BODY" \
  "switching it on is refused"
sleep 6
api GET /api/clients
assert_eq false "$(jq -r '.[0].enabled' <<<"$BODY")" "it stays off"

# --- invalid backups change nothing ---
db_before=$(srv cat /opt/tunlark/db.json)
head -c 2000 "$LAB/backup.json" >"$LAB/cut.json"
jq '.files["db.json"] = ("{\"servers\": 5}" | @base64)' "$LAB/backup.json" >"$LAB/wrongtype.json"
jq '.files["tunlark.db"] = ("SQLite format 3 damaged" | @base64)' "$LAB/backup.json" >"$LAB/damaged.json"
for f in cut wrongtype damaged; do
  api POST /api/restore -F "backup=@$LAB/$f.json"
  assert_eq 400 "$STATUS" "restore of the $f backup is refused"
  assert_contains "$BODY" "Invalid backup: " "the $f backup's reply says why"
done
assert_eq "$db_before" "$(srv cat /opt/tunlark/db.json)" "db.json is untouched"
assert_true "no before-restore file was made" srv test ! -e /opt/tunlark/db.json.before-restore

# --- a wiped host gets the backup back ---
panel_stop
srv wg-quick down wg0 >/dev/null 2>&1
srv sh -c 'rm -rf /opt/tunlark/* /etc/wireguard/*'
panel_session || exit 1
api GET /api/servers
assert_eq "[]" "$BODY" "the fresh host has no servers"
api POST /api/restore -F "backup=@$LAB/backup.json"
assert_eq '200 {"status":"ok","servers":1,"clients":1,"forwards":1}' "$STATUS $BODY" "restore answers a summary"
api GET /api/servers
assert_eq 401 "$STATUS" "sessions end with the restore"
api_login || echo "login after the restore failed" >&2
api GET /api/clients
assert_eq "$CID true" "$(jq -r '.[0] | "\(.id) \(.enabled)"' <<<"$BODY")" "the client is back, switched on"
assert_true "the interface is up again" srv wg show wg0
assert_true "the untouched device reaches the server and its forward again" wait_for 40 reach
# The statistics passes since the restore have saved the device's new
# counters; everything else is the backup's.
live_fields='del(.clients[].rx_bytes, .clients[].tx_bytes, .clients[].last_handshake, .clients[].endpoint)'
assert_eq "$(jq -r '.files["db.json"]' "$LAB/backup.json" | base64 -d | jq -S "$live_fields")" \
  "$(srv cat /opt/tunlark/db.json | jq -S "$live_fields")" "db.json holds the backup's records"

lab_finish

#!/bin/bash
# A full disk: /opt/tunlark is a tiny tmpfs that a filler file fills. Actions
# answer 500 "Failed to save database: ...", one rate-limited log line says
# why, and each is taken back: memory, live peers, filter rules and files are
# as before it, so a retry once space is back makes no duplicate. db.json
# stays whole at its last good state, and the next good save writes what the
# panel holds. Before that, leftover temporary files of a killed panel are
# swept at start-up.
#
#   [ srv: panel, /opt/tunlark = 256 KiB tmpfs, wg0 ] <-- curl on 127.0.0.1:8080
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
[ "${KEEP_LAB:-}" = 1 ] && echo "lab: $LAB"

json() { jq -r "$1" <<<"$BODY"; }
db() { srv cat /opt/tunlark/db.json; }
count_log() { grep -c -- "$1" "$PANEL_LOG"; }
fill() { srv sh -c 'cat /dev/zero >/opt/tunlark/filler' 2>/dev/null; }
free() { srv rm -f /opt/tunlark/filler; }
temporaries() { srv sh -c 'ls /opt/tunlark | grep "\.tmp" || true'; }
# Statistics passes finished since the start, and a wait until one whole pass
# has run after a count taken: the pass that ends next may have begun
# before it, so the one after that.
passes() { srv curl -s -b "$LAB/cookies" "http://127.0.0.1:$PANEL_PORT/metrics" |
  sed -n 's/^tunlark_stats_passes_total //p'; }
passed_since() { [ "$(passes)" -ge $(($1 + 2)) ]; }

srv mount -t tmpfs -o size=256k,mode=0755 tmpfs /opt/tunlark || exit 1

# --- leftovers of a killed panel go at start-up, and nothing else ---
hex=0123456789abcdef
srv sh -c "echo half >/opt/tunlark/db.json.tmp$hex && echo half >/etc/wireguard/wg7.conf.tmp$hex &&
  echo mine >/opt/tunlark/notes.json.tmp$hex && echo mine >/etc/wireguard/office.conf.tmp$hex"
panel_start || exit 1
assert_eq 1 "$(count_log '🧹 Удалено оставшихся временных файлов: 2$')" \
  "start-up logs that it removed the two leftover temporary files"
assert_true "db.json.tmp… is gone" srv test ! -e "/opt/tunlark/db.json.tmp$hex"
assert_true "wg7.conf.tmp… is gone" srv test ! -e "/etc/wireguard/wg7.conf.tmp$hex"
assert_true "files the panel does not write stay" srv test -e "/opt/tunlark/notes.json.tmp$hex" -a \
  -e "/etc/wireguard/office.conf.tmp$hex"
srv rm -f "/opt/tunlark/notes.json.tmp$hex" "/etc/wireguard/office.conf.tmp$hex"

panel_login || exit 1
api POST /api/server/create -d name=office -d address=10.66.0.1/24 -d port=51820 -d dns=
assert_eq 200 "$STATUS" "server created"
server=$(json .id)
api POST /api/client/create -d "server_id=$server" -d name=phone -d comment=
assert_eq 200 "$STATUS" "client created while there is space"
phone=$(json .id)
good=$(db)

# --- the disk fills ---
fill
full_since=$(passes)
reason="write /opt/tunlark/db.json: no space left on device"
for name in tablet laptop tv; do
  api POST /api/client/create -d "server_id=$server" -d "name=$name" -d comment=
  assert_eq "500 Failed to save database: $reason" "$STATUS $BODY" "create $name on a full disk answers 500"
done
api POST /api/client/toggle -d "id=$phone"
assert_eq "500 Failed to save database: $reason" "$STATUS $BODY" "toggle on a full disk answers 500"
api POST /api/client/portforward/add -d "client_id=$phone" -d port=8443 -d protocol=tcp -d description=
assert_eq 500 "$STATUS" "port forward on a full disk answers 500"
api GET /api/clients
assert_eq "200 phone true null" "$STATUS $(jq -r '[.[].name] | join(",")' <<<"$BODY") $(
  jq -r ".[] | select(.id == \"$phone\") | \"\(.enabled) \(.port_forwards)\"" <<<"$BODY")" \
  "the failed actions are taken back in memory"
assert_eq "$(jq -r ".clients[0].public_key" <<<"$good")" "$(srv wg show wg0 peers)" \
  "only the phone is a live peer: no peer of a failed create stays, the toggle is undone"
assert_not_contains "$(srv iptables -t nat -S PREROUTING)" "8443" "no rule of the failed forward stays"
assert_eq "$(jq -r '.clients[0].public_key' <<<"$good")" \
  "$(srv sed -n 's/^PublicKey = //p' /etc/wireguard/wg0.conf)" "wg0.conf names only the phone"
assert_eq "$good" "$(db)" "db.json stays whole at its last good state"
assert_eq "" "$(temporaries)" "failed saves leave no temporary file"
# A statistics pass fails too, under the same limit.
assert_true "a statistics pass runs on the full disk" wait_for 20 passed_since "$full_since"
assert_eq 1 "$(count_log '❌ Ошибка сохранения базы: ')" "one log line for the whole run of failures"
assert_eq 1 "$(count_log "❌ Ошибка сохранения базы: $reason (неудачных попыток подряд: 1)$")" \
  "the line gives the reason and the count"

# --- space comes back: the next action writes all of it ---
free
api POST /api/client/update -d "id=$phone" -d name=phone -d comment=back
assert_eq 200 "$STATUS" "the next action succeeds"
api GET /api/clients
assert_eq "$(jq -S . <<<"$BODY")" "$(db | jq -S .clients)" "db.json holds what memory holds"
assert_eq 1 "$(count_log '✅ База сохранена после [0-9]* неудачных попыток$')" "recovery is logged once"

# --- a retry after space is back makes no duplicate ---
fill
for attempt in 1 2; do
  api POST /api/client/create -d "server_id=$server" -d name=watch -d comment=
  assert_eq 500 "$STATUS" "create $attempt on a full disk again answers 500"
done
free
api POST /api/client/create -d "server_id=$server" -d name=watch -d comment=
assert_eq "200 10.66.0.3" "$STATUS $(json .address)" "the retry succeeds with the next free address"
assert_true "a statistics pass runs after the retry" wait_for 20 passed_since "$(passes)"
assert_eq "phone,watch" "$(db | jq -r '[.clients[].name] | join(",")')" \
  "db.json, after a statistics pass too, holds one watch"
assert_eq 2 "$(srv wg show wg0 peers | wc -l)" "and wg0 two peers"
assert_eq 2 "$(count_log '❌ Ошибка сохранения базы: ')" "a new run of failures is logged at once"
api GET /api/servers
assert_eq 200 "$STATUS" "the panel still answers"
lab_finish
